/*
 * Holds posted calls in order until a thread runs them through RunPending or WaitAndRun; one lock
 * guards the queue and the wake flag.
 */
#include "mirel.log.hpp"

namespace mirel {

TMainThreadQueue& TMainThreadQueue::Instance() {
  static TMainThreadQueue queue;
  return queue;
}

void TMainThreadQueue::Post(std::function<void()> call) {
  {
    std::lock_guard lock(FLock);
    FCalls.push_back(std::move(call));
  }
  FChanged.notify_all();
}

std::size_t TMainThreadQueue::RunPending() {
  std::size_t count = 0;
  {
    std::lock_guard lock(FLock);
    // Only this many calls run now, so a call that posts itself again cannot keep the loop going.
    count = FCalls.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::function<void()> call;
    {
      std::lock_guard lock(FLock);
      if (FCalls.empty()) return i;
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    call();  // without the lock: a call may post again
  }
  return count;
}

std::size_t TMainThreadQueue::WaitAndRun(std::chrono::milliseconds max) {
  {
    std::unique_lock lock(FLock);
    // The flag stays set until a wait consumes it, so an earlier Wake is not lost.
    FChanged.wait_for(lock, max, [this] { return !FCalls.empty() || FWoken; });
    FWoken = false;
  }
  return RunPending();
}

void TMainThreadQueue::Wake() {
  {
    std::lock_guard lock(FLock);
    FWoken = true;
  }
  FChanged.notify_all();
}

std::size_t TMainThreadQueue::PendingCount() const {
  std::lock_guard lock(FLock);
  return FCalls.size();
}

}  // namespace mirel
