#pragma once
// One ERROR line for each request that fails below the dispatcher, naming the failure's class and message,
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

#include "webapi.ds.http.hpp"

namespace webapi {

class TFailureLog {
 public:
  static constexpr std::array<std::string_view, 7> kClasses = {
      "db_connection",         // the server unreachable, the login refused, the link broken
      "db_pool_timeout",       // no session came free within pool_wait_ms (pool_size or max_sessions)
      "db_statement_timeout",  // a statement outran statement_timeout_ms and was cancelled
      "db_statement",          // any other failure of a statement or of reading its answer
      "client_left",           // the client hung up and its statement was cancelled
      "internal",              // any other error
      "unknown",               // something that is not even an exception object
  };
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

  // Position in kClasses of a failure.
  static std::size_t Classify(std::exception_ptr Failure, std::string& Message);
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
