// Problem documents and cross-origin headers: what the optional [http] keys add to an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "webapi.db.error.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.service.cors.hpp"
#include "webapi.service.hpp"
#include "webapi.service.metrics.hpp"
#include "webapi.service.problem.hpp"

namespace webapi {
namespace {

using THeaders = std::vector<std::pair<std::string, std::string>>;

// Makes the stored exception a response carries, without throwing it here. The pointer keeps the
// exact type E, and that type is what decides between an outage and another failure: the tests
// below give a TPgConnectionError and a TPgError the same code 501 and expect different answers. E
// must be constructible from a C string.
template <class E>
std::exception_ptr failure(const char* what) {
  return std::make_exception_ptr(E(what));
}

// Each row is a response as it stands before the call and what it must be afterwards. The code 501
// alone does not lead to 503: with a TPgConnectionError or TPgPoolTimeout as its failure it does,
// with a plain TPgError or with a reason and no failure it stays 501.
TEST(ProblemDetails, EveryRefusalAndFailureGetsADocumentOutagesBecome503) {
  const struct {
    const char* name;
    int code;
    std::string reason;
    std::exception_ptr failure;
    int status;
    // Written as it appears inside the JSON string, with quotes already escaped, because the
    // expected body below is put together from it without further escaping.
    std::string detail;
    // Compared as a sequence, so order and spelling of the headers count too.
    THeaders headers;
  } cases[] = {
      {"reason of the analysis",
       400,
       R"(start_time is not an ISO 8601 date: "x")",
       nullptr,
       400,
       R"(start_time is not an ISO 8601 date: \"x\")",
       {}},
      {"refused keys",
       401,
       "the user key and API key are refused",
       nullptr,
       401,
       "the user key and API key are refused",
       {{"WWW-Authenticate", R"(Basic realm="torvane")"}}},
      {"no reason: what the code means", 413, "", nullptr, 413, "the request body is over 64 KiB", {}},
      {"database unreachable",
       501,
       "",
       failure<TPgConnectionError>("could not connect to server"),
       503,
       "the database cannot be reached; try again later",
       {{"Retry-After", "5"}}},
      {"pool time-out",
       501,
       "",
       failure<TPgPoolTimeout>("no database connection came free"),
       503,
       "no database connection came free in time; try again later",
       {{"Retry-After", "5"}}},
      // The error's own text may quote a statement: never sent.
      {"other failure",
       501,
       "",
       failure<TPgError>("syntax error at select secret from t"),
       501,
       "the request could not be answered",
       {}},
      {"other method", 501, "only GET is served", nullptr, 501, "only GET is served", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpResponse r;
    r.ResponseNo = c.code;
    r.Reason = c.reason;
    r.Failure = c.failure;
    AddProblemDetails(r);
    EXPECT_EQ(r.ResponseNo, c.status);
    EXPECT_EQ(r.ContentType, "application/problem+json");
    // JSON media types define no charset parameter, so none may be left for the Content-Type
    // header.
    EXPECT_EQ(r.CharSet, "");
    // The whole text is compared, so the members must come in the order type, title, status,
    // detail and without spaces. value_or turns a missing body into a failed comparison instead of
    // an access to an empty optional.
    EXPECT_EQ(r.ContentStream.value_or(""),
              R"({"type":")" + ProblemType(c.status, c.detail) + R"(","title":")" +
                  std::string(c.status == 503   ? "Service Unavailable"
                              : c.status == 501 ? "Not Implemented"
                              : c.status == 413 ? "Content Too Large"
                              : c.status == 401 ? "Unauthorized"
                                                : "Bad Request") +
                  R"(","status":)" + std::to_string(c.status) + R"(,"detail":")" + c.detail + "\"}");
    EXPECT_EQ(r.Headers, c.headers);
  }
  // Successful answers and 304 pass through unchanged; 204 and 304 may not carry a body at all.
  for (const int untouched : {200, 204, 304}) {
    THttpResponse r;
    r.ResponseNo = untouched;
    AddProblemDetails(r);
    EXPECT_FALSE(r.ContentStream) << untouched;
    EXPECT_TRUE(r.Headers.empty()) << untouched;
  }
}

// Each kind of problem has a type of its own, from the reason the dispatcher or the HTTP layer gives; a
// status without kinds keeps about:blank.
TEST(ProblemDetails, EachKindHasATypeOfItsOwn) {
  // The rows stand in the order of ProblemTypes(), since the collected types are compared with
  // that list as a whole. A new kind therefore needs a row at the matching place here, besides its
  // row in the catalogue.
  const struct {
    int status;
    const char* detail;
    const char* kind;
  } cases[] = {
      {400, "the request target cannot be decoded (a malformed percent escape, or text that is not UTF-8)",
       "malformed-target"},
      {400, "the Authorization header cannot be decoded", "malformed-credentials"},
      {400, "the path matches neither /api/v<digit>/<user key>/<API key>[/<resource>] nor /api/v<digit>",
       "unknown-path"},
      {400, R"(end_time is not an ISO 8601 date: "x")", "malformed-time"},
      {400, "a window is needed: start_time and end_time, or one of today", "window-missing"},
      {400, "the window is longer than this service answers (max_window_days)", "window-too-long"},
      {400, "a period is needed: hourly, daily, weekly or monthly", "period-missing"},
      {400, "the request cannot be read", "bad-request"},
      {401, "no keys: give them in the path or as HTTP Basic credentials", "keys-refused"},
      {404, "API version 2 is not served", "unknown-version"},
      {404, R"(no resource "Info")", "unknown-resource"},
      {413, "the request body is over 64 KiB", "body-too-large"},
      {429, "too many refused keys from this address: try again later", "too-many-refused-keys"},
      {431, "the request head is over 64 KiB", "head-too-large"},
      {500, "the answer could not be made", "internal-error"},
      {501, "only GET is served", "method-not-served"},
      {501, "the request could not be answered", "request-failed"},
      {503, "no database connection came free in time; try again later", "database-busy"},
      {503, "the database cannot be reached; try again later", "database-unreachable"},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    const std::string type = ProblemType(c.status, c.detail);
    EXPECT_EQ(type, std::string("https://torvane.com/problems/") + c.kind) << c.detail;
    seen.push_back(type);
  }
  EXPECT_EQ(seen, ProblemTypes());  // every kind covered, none named twice
  EXPECT_EQ(ProblemType(418, "teapot"), "about:blank");
  // 503 does have kinds of its own, but this detail belongs to none of them: an unknown reason
  // falls back to about:blank and not to a neighbouring kind.
  EXPECT_EQ(ProblemType(503, "the service cannot answer now; try again later"), "about:blank");

  // The catalogue lists every type, once.
  const std::string catalogue = test::readFile(std::string(WEBAPI_SOURCE_DIR) + "/docs/problems.md");
  for (const std::string& type : ProblemTypes()) {
    // The closing backtick and bar belong to the search text, so a type whose name begins another
    // one's cannot match the longer row.
    const std::string row = "| `" + type + "` |";
    const std::size_t at = catalogue.find(row);
    EXPECT_NE(at, std::string::npos) << type;
    // Searching on from one past the first match finds a second row. If there was no first match,
    // npos + 1 wraps to 0 and the whole text is searched again in vain, so only the check above
    // fails.
    EXPECT_EQ(catalogue.find(row, at + 1), std::string::npos) << type;
  }
  // Each type was found exactly once above, so an equal number of rows leaves no room for a
  // foreign one.
  std::size_t rows = 0;
  for (std::size_t at = catalogue.find("| `https://"); at != std::string::npos;
       at = catalogue.find("| `https://", at + 1))
    ++rows;
  EXPECT_EQ(rows, ProblemTypes().size());  // and no row for a type the service never sends
}

// The request counter names the status the client receives: an outage turned into 503 by the problem key is
// counted as 503, not as the 501 the dispatcher left; answers the service did not mark are not counted.
TEST(ProblemDetails, RequestsAreCountedWithTheStatusTheClientReceives) {
  // Reads a counter out of the rendered metrics text. A series that is not there gives -1, which
  // keeps it apart from one that is there and still at 0; stoi stops at the end of the number, so
  // the lines after it do no harm.
  const auto series = [](const std::string& metrics, const std::string& status) {
    const std::string name = R"(torvane_http_requests_total{resource="info",status=")" + status + "\"} ";
    const std::size_t at = metrics.find(name);
    return at == std::string::npos ? -1 : std::stoi(metrics.substr(at + name.size()));
  };
  // The same five answers go through with the key off and on. The metrics are built anew in each
  // round, so the counts below start from nothing.
  for (const bool problems : {false, true}) {
    TServiceMetrics metrics({"info"}, problems);
    THttpSettings settings;
    settings.ProblemDetails = problems;
    // The counting hook wraps the one that may change the status, so the count is taken from the
    // final one: with the key on, the two outages enter as 501 and are counted as 503.
    const THttpAnswerHook hook = CountingHook(AnswerHook(settings), metrics);
    // Sends one response through the hook and returns the status it leaves with, so that the
    // status and the counter can be checked against each other.
    const auto answer = [&](int code, std::exception_ptr failure, bool counted) {
      THttpResponse response;
      response.ResponseNo = code;
      response.Resource = "info";
      response.Failure = std::move(failure);
      // The start time doubles as the mark for counting; a response without it passes through the
      // hook uncounted.
      if (counted) response.CountFrom = std::chrono::steady_clock::now();
      hook(THttpRequest{}, response);
      return response.ResponseNo;
    };
    EXPECT_EQ(answer(501, failure<TPgConnectionError>("could not connect"), true), problems ? 503 : 501);
    EXPECT_EQ(answer(501, failure<TPgPoolTimeout>("no connection came free"), true), problems ? 503 : 501);
    EXPECT_EQ(answer(501, failure<TPgError>("syntax error"), true), 501);
    EXPECT_EQ(answer(200, nullptr, true), 200);
    answer(413, nullptr, false);  // the endpoint's own refusal: no request of the dispatcher
    const std::string m = metrics.Registry.Render();
    EXPECT_EQ(series(m, "200"), 1) << problems;
    // Three answers start as 501. With the key off all of them stay so; with it on two become 503
    // and only the syntax error is left.
    EXPECT_EQ(series(m, "501"), problems ? 1 : 3) << problems;
    EXPECT_EQ(series(m, "503"), problems ? 2 : -1) << problems;  // a series only where 503 is answered
    // The 413 had no start time and so raises nothing. The expected 0 instead of -1 also shows
    // that this series is rendered before anything falls into it.
    EXPECT_EQ(series(m, "other"), 0) << problems;
  }
}

TEST(Cors, AllowedOriginsReadAnswersAndGetTheirPreflightAnswered) {
  // Runs a policy on a fresh response that already has a status, as the policy may replace that
  // status or leave it.
  const auto apply = [](const TCorsPolicy& policy, const char* method, const char* origin,
                        const char* preflight, int code) {
    THttpRequest request;
    request.Command = method;
    request.Origin = origin;
    request.PreflightMethod = preflight;
    THttpResponse response;
    response.ResponseNo = code;
    policy.Apply(request, response);
    return response;
  };
  // Commas, blanks or both separate the origins. The slash after the second one is dropped: a
  // browser sends an origin without it, and the first check below expects that form to match.
  const TCorsPolicy list("https://dash.example.com, https://ops.example.com/ http://localhost:8080");
  const TCorsPolicy any("*");
  const TCorsPolicy off("");
  EXPECT_FALSE(off.Enabled());

  // Retry-After has to be exposed by name, or a browser hides it from the script that reads the
  // answer.
  const THttpResponse allowed = apply(list, "GET", "https://ops.example.com", "", 200);
  EXPECT_EQ(allowed.Headers, (THeaders{{"Vary", "Origin"},
                                       {"Access-Control-Allow-Origin", "https://ops.example.com"},
                                       {"Access-Control-Expose-Headers", "Retry-After"}}));
  // Vary is sent to refused and missing origins too: a shared cache could otherwise hand an answer
  // made for one origin to another.
  EXPECT_EQ(apply(list, "GET", "https://evil.example.com", "", 200).Headers, (THeaders{{"Vary", "Origin"}}));
  EXPECT_EQ(apply(list, "GET", "", "", 200).Headers, (THeaders{{"Vary", "Origin"}}));
  // The wildcard is answered with the star itself and not with the caller's origin. A 401 gets the
  // headers as well, so that a page can read why it was refused.
  EXPECT_EQ(apply(any, "GET", "https://any.example", "", 401).Headers,
            (THeaders{{"Vary", "Origin"},
                      {"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Expose-Headers", "Retry-After"}}));
  EXPECT_TRUE(apply(off, "GET", "https://dash.example.com", "", 200).Headers.empty());

  // The 501 that OPTIONS would otherwise get is replaced by an empty 204. Authorization must be
  // named among the headers, or the browser would not send Basic credentials across origins; 600
  // lets it keep the permission for ten minutes.
  const THttpResponse preflight = apply(list, "OPTIONS", "http://localhost:8080", "GET", 501);
  EXPECT_EQ(preflight.ResponseNo, 204);
  EXPECT_FALSE(preflight.ContentStream);
  EXPECT_EQ(preflight.Headers, (THeaders{{"Vary", "Origin"},
                                         {"Access-Control-Allow-Origin", "http://localhost:8080"},
                                         {"Access-Control-Allow-Methods", "GET"},
                                         {"Access-Control-Allow-Headers", "Authorization"},
                                         {"Access-Control-Max-Age", "600"}}));
  // Not a preflight, or not an allowed origin, or the key absent: OPTIONS answers as without it.
  EXPECT_EQ(apply(list, "OPTIONS", "http://localhost:8080", "", 501).ResponseNo, 501);
  // With the status left at 501 the preflight fails in the browser, which then does not send the
  // actual request.
  EXPECT_EQ(apply(list, "OPTIONS", "https://evil.example.com", "GET", 501).ResponseNo, 501);
  EXPECT_EQ(apply(off, "OPTIONS", "http://localhost:8080", "GET", 501).ResponseNo, 501);
}

}  // namespace
}  // namespace webapi
