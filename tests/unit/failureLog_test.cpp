// Failures below the dispatcher: one ERROR line each, naming class and message, a few a minute per class with
// the count of those left out, never a key or a password; counted per class.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "webapi.db.error.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.service.failureLog.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;

// Turns a class name into its index in kClasses, the number that Classify returns and Count takes.
// An unlisted name gives size(), one past the last index, so a misspelt name cannot pass for a
// real class.
std::size_t classOf(std::string_view name) {
  for (std::size_t i = 0; i < TFailureLog::kClasses.size(); ++i)
    if (TFailureLog::kClasses[i] == name) return i;
  return TFailureLog::kClasses.size();
}

TEST(FailureLog, NamesTheClassOfEachFailure) {
  // The flag alone splits the two TPgCancelled cases: false is a statement timeout, true is a
  // client that left.
  const struct {
    std::exception_ptr failure;
    std::string_view name;
  } cases[] = {
      {std::make_exception_ptr(TPgConnectionError("could not connect", "08001")), "db_connection"},
      {std::make_exception_ptr(TPgPoolTimeout("no database connection came free")), "db_pool_timeout"},
      {std::make_exception_ptr(TPgCancelled("statement cancelled", false)), "db_statement_timeout"},
      {std::make_exception_ptr(TPgCancelled("statement cancelled", true)), "client_left"},
      {std::make_exception_ptr(TPgError("relation does not exist", "42P01")), "db_statement"},
      {std::make_exception_ptr(std::logic_error("route built without a formatter")), "internal"},
      {std::make_exception_ptr(42), "unknown"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(TFailureLog::Classify(c.failure, message), classOf(c.name)) << c.name;
    // Even the thrown int, which has no what() to read, must yield some text for the log line.
    EXPECT_FALSE(message.empty());
  }
}

TEST(FailureLog, RateLimitsEachClassAndCountsWhatItLeftOut) {
  std::vector<std::string> lines;
  // The log reads the time through this variable, so a window ends only when the test moves it.
  std::chrono::steady_clock::time_point now{};
  // The list holds only the password. The two keys are not in it, so the log has to take them from
  // the request's path to mask them.
  TFailureLog log([&lines](const std::string& line) { lines.push_back(line); }, {"s3cretpw"},
                  [&now] { return now; });
  THttpRequest request;
  request.Document = "/api/v1/userkey1/apikey22/summary";
  const auto down = std::make_exception_ptr(
      TPgConnectionError("password authentication failed for s3cretpw, key userkey1 apikey22", "28P01"));
  for (int i = 0; i < 8; ++i) log.Report(down, request, "summary");
  log.Report(std::make_exception_ptr(TPgPoolTimeout("no session came free")), request, "summary");
  ASSERT_EQ(lines.size(), 6u);  // five of the first class, one of the other
  EXPECT_EQ(lines[0],
            "Request failed (db_connection) on summary: password authentication failed for ***, key *** *** "
            "(SQLSTATE 28P01)");
  // Count includes the failures that got no line: 8 reported, 5 written.
  EXPECT_EQ(log.Count(classOf("db_connection")), 8u);
  EXPECT_EQ(log.Count(classOf("db_pool_timeout")), 1u);

  // The first line of the next window carries the number left out before it: 8 - 5 = 3.
  now += TFailureLog::kWindow;
  log.Report(down, request, "summary");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines.back().find("[3 more db_connection failure(s) not logged]"), std::string::npos)
      << lines.back();
}

// Request threads meet in the failure log; named for the ThreadSanitizer stage of scripts/test.sh.
TEST(Dispatcher, FailureLogCountsEveryFailureOfManyThreads) {
  std::atomic<int> written{0};
  TFailureLog log([&written](const std::string&) { ++written; }, {});
  const THttpRequest request;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i)
          log.Report(std::make_exception_ptr(TPgError("boom")), request, "summary");
      });
  }
  // The threads were joined at the end of the inner block, so both totals are final: 8 * 100 = 800
  // counted, while the lines stop at one window's limit.
  EXPECT_EQ(log.Count(classOf("db_statement")), 800u);
  EXPECT_EQ(written.load(), TFailureLog::kLinesPerWindow);
}

}  // namespace
}  // namespace webapi
