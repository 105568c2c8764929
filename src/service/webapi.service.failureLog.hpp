#pragma once
// One ERROR line for each request that fails below the dispatcher, naming the failure's kind and message,
// at most a few a minute per class (with the count of those left out), and a count per class for /metrics.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webapi.ds.failure.hpp"
#include "webapi.ds.http.hpp"

namespace webapi {

class TFailureLog {
 public:
  // The class words, one per failure kind.
  static constexpr const auto& kClasses = kFailureKindWords;
  // Lines per class within one window; the rest are counted and named in the next line written.
  static constexpr int kLinesPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{60};

  using TWrite = std::function<void(const std::string& Line)>;
  using TNow = std::function<std::chrono::steady_clock::time_point()>;
  // `Secrets` (passwords of the settings) never appear in a line; neither do the request's keys.
  TFailureLog(TWrite Write, std::vector<std::string> Secrets, TNow Now = std::chrono::steady_clock::now);

  // Classifies, counts and (unless rate-limited) writes one failure of a request for Resource (the word the
  // dispatcher resolved; empty: none). Never throws.
  void Report(std::exception_ptr Failure, const THttpRequest& Request, std::string_view Resource) noexcept;

  // Position in kClasses of a failure's kind.
  static std::size_t Classify(const std::exception_ptr& Failure, std::string& Message) {
    return static_cast<std::size_t>(FailureKindOf(Failure, Message));
  }
  std::uint64_t Count(std::size_t Class) const { return FCounts[Class].load(std::memory_order_relaxed); }

 private:
  struct TWindow {
    std::chrono::steady_clock::time_point Start{};
    int Written = 0;
    std::uint64_t Suppressed = 0;
  };

  const TWrite FWrite;
  const std::vector<std::string> FSecrets;
  const TNow FNow;
  std::array<std::atomic<std::uint64_t>, kClasses.size()> FCounts{};
  std::mutex FLock;
  std::array<TWindow, kClasses.size()> FWindows{};
};

}  // namespace webapi
