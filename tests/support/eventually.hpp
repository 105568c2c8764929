#pragma once
// A bounded wait until something holds, for what a test waits on that ends in its own time (a background
// open, a metric, a file). The bound makes a fault fail instead of hang; it is no measure of speed.
#include <chrono>
#include <thread>

namespace webapi::test {

// Looks at Pred every Period until it holds (true) or Patience has passed (then what Pred says last).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds patience = std::chrono::seconds(20),
                std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace webapi::test
