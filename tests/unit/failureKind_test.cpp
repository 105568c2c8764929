// Each error thrown below the dispatcher reports its kind; the failure log's line, the failure counter's
// label and the status a problem answer gets all follow from that one kind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "webapi.db.error.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.ds.failure.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.service.failureLog.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.problem.hpp"

namespace webapi {
namespace {

// Each row goes through the kind lookup, the log line, the counter and the problem answer in turn,
// so a word or status that drifts in one of them fails under its row's name. For TPgCancelled the
// flag alone decides: false gives a statement timeout, true a client that left.
TEST(FailureKind, EachErrorNamesItsKindItsLabelAndItsStatus) {
  const struct {
    // An exception_ptr lets unrelated types share one table. The rows include a thrown int and a
    // null pointer, and both must come out as Unknown.
    std::exception_ptr failure;
    TFailureKind kind;
    std::string_view word;
    int status;  // with problem_details
  } cases[] = {
      {std::make_exception_ptr(TPgConnectionError("could not connect", "08001")), TFailureKind::DbConnection,
       "db_connection", 503},
      {std::make_exception_ptr(TPgPoolTimeout("no database connection came free")),
       TFailureKind::DbPoolTimeout, "db_pool_timeout", 503},
      {std::make_exception_ptr(TPgCancelled("statement cancelled", false)), TFailureKind::DbStatementTimeout,
       "db_statement_timeout", 501},
      {std::make_exception_ptr(TPgCancelled("statement cancelled", true)), TFailureKind::ClientLeft,
       "client_left", 501},
      {std::make_exception_ptr(TPgError("cannot read 'x' as an integer", "22P02")), TFailureKind::DbStatement,
       "db_statement", 501},
      {std::make_exception_ptr(std::logic_error("route built without a formatter")), TFailureKind::Internal,
       "internal", 501},
      {std::make_exception_ptr(42), TFailureKind::Unknown, "unknown", 501},
      {nullptr, TFailureKind::Unknown, "unknown", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string message;
    EXPECT_EQ(FailureKindOf(c.failure, message), c.kind);
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(FailureKindWord(c.kind), c.word);

    std::vector<std::string> lines;
    TFailureLog log([&lines](const std::string& line) { lines.push_back(line); }, {});
    const TRequestGuard guard(TGuardSettings{});
    TServiceMetrics metrics({"info"}, true);
    // Joined to the log before Report, so that the one failure reported below is there to be
    // counted.
    metrics.Watch(guard, log);
    log.Report(c.failure, THttpRequest{}, "info");
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 matches at the start or nowhere, which makes this a prefix test.
    EXPECT_EQ(lines[0].rfind("Request failed (" + std::string(c.word) + ") on info: ", 0), 0u) << lines[0];
    const std::string rendered = metrics.Registry.Render();
    // The closing newline pins the value: without it a count of 10 would match too.
    EXPECT_NE(rendered.find("torvane_request_failures_total{class=\"" + std::string(c.word) + "\"} 1\n"),
              std::string::npos);

    THttpResponse answer;
    // Starting at 501 lets the two 503 rows show the status being changed, while the others must
    // keep it.
    answer.ResponseNo = 501;
    answer.Failure = c.failure;
    AddProblemDetails(answer);
    EXPECT_EQ(answer.ResponseNo, c.failure ? c.status : 501);
  }
}

}  // namespace
}  // namespace webapi
