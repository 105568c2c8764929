/*
 * Turns an error answer into a JSON problem document whose type a client can act on.
 * AddProblemDetails is the way in: it first settles status and detail, with ClassifyFailure making
 * a 503 of a 501 that a database outage caused, and then has ProblemDocument build the body from
 * the two. Titles and types come from constant tables searched from the top, and the type depends
 * on the wording of the detail.
 */
#include "webapi.service.problem.hpp"

#include <algorithm>

#include "webapi.ds.failure.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.text.hpp"

namespace webapi {
namespace {

struct TStatusText {
  int status;
  std::string_view title;    // the reason phrase
  std::string_view meaning;  // the detail when nothing more precise is known
};

constexpr TStatusText kStatusTexts[] = {
    {400, "Bad Request", "the request cannot be read"},
    {401, "Unauthorized", "the user key and API key are refused"},
    {404, "Not Found", "no such resource"},
    {413, "Content Too Large", "the request body is over 64 KiB"},
    {429, "Too Many Requests", "too many requests; wait before the next"},
    {431, "Request Header Fields Too Large", "the request head is over 64 KiB"},
    {500, "Internal Server Error", "the answer could not be made"},
    {501, "Not Implemented", "the request could not be answered"},
    {503, "Service Unavailable", "the service cannot answer now; try again later"},
};

// The kinds a client can tell apart without reading the detail, each with a type of its own: the first
// whose status matches and whose detail holds the text (empty: any detail) names the answer. Listed with
// their meaning in docs/problems.md; a kind, once published, keeps its name.
struct TProblemKind {
  int status;
  std::string_view detailHolds;
  std::string_view name;
};

// Order matters: a row with an empty text takes whatever is left of its status, so precise rows
// must stand before it. The texts are parts of messages written elsewhere, and rewording such a
// message changes its type. The 503 rows match the two details ClassifyFailure writes; a 503 with
// another detail ends as about:blank.
constexpr TProblemKind kProblemKinds[] = {
    {400, "the request target cannot be decoded", "malformed-target"},
    {400, "the Authorization header cannot be decoded", "malformed-credentials"},
    {400, "the path matches neither", "unknown-path"},
    {400, "is not an ISO 8601 date", "malformed-time"},
    {400, "a window is needed", "window-missing"},
    {400, "the window is longer", "window-too-long"},
    {400, "a period is needed", "period-missing"},
    {400, "", "bad-request"},
    {401, "", "keys-refused"},
    {404, "API version", "unknown-version"},
    {404, "", "unknown-resource"},
    {413, "", "body-too-large"},
    {429, "", "too-many-refused-keys"},
    {431, "", "head-too-large"},
    {500, "", "internal-error"},
    {501, "only GET is served", "method-not-served"},
    {501, "", "request-failed"},
    {503, "no database connection came free", "database-busy"},
    {503, "the database cannot be reached", "database-unreachable"},
};

TStatusText textOf(int status) {
  for (const TStatusText& text : kStatusTexts)
    if (text.status == status) return text;
  // A status without a row still gets a title: 418 becomes "Client Error", 502 "Server Error".
  return {status, status < 500 ? "Client Error" : "Server Error", "the request was not answered"};
}

}  // namespace

// Without a failure Detail stays as the caller set it; otherwise it is replaced by a fixed
// sentence.
int ClassifyFailure(const std::exception_ptr& Failure, std::string& Detail) {
  if (Failure == nullptr) return 501;
  std::string message;  // the error's own text, never sent
  switch (FailureKindOf(Failure, message)) {
    case TFailureKind::DbPoolTimeout:
      Detail = "no database connection came free in time; try again later";
      return 503;
    case TFailureKind::DbConnection:
      Detail = "the database cannot be reached; try again later";
      return 503;
    // These stay 501, as does a kind not listed here, since it leaves the switch the same way.
    case TFailureKind::DbStatementTimeout:
    case TFailureKind::DbStatement:
    case TFailureKind::ClientLeft:
    case TFailureKind::Internal:
    case TFailureKind::Unknown:
      break;
  }
  Detail = std::string(textOf(501).meaning);
  return 501;
}

std::string ProblemType(int Status, std::string_view Detail) {
  // Searching for an empty text succeeds at position 0, which is what makes the catch-all rows
  // match.
  for (const TProblemKind& kind : kProblemKinds)
    if (kind.status == Status && Detail.find(kind.detailHolds) != std::string_view::npos)
      return std::string(kProblemTypeBase) + std::string(kind.name);
  return "about:blank";
}

std::vector<std::string> ProblemTypes() {
  std::vector<std::string> types;
  for (const TProblemKind& kind : kProblemKinds)
    types.push_back(std::string(kProblemTypeBase) + std::string(kind.name));
  return types;
}

std::string ProblemDocument(int Status, std::string_view Detail) {
  std::string out = R"({"type":")";
  out += ProblemType(Status, Detail);
  out += R"(","title":")";
  out += textOf(Status).title;
  out += R"(","status":)";
  out += std::to_string(Status);
  out += R"(,"detail":")";
  // Detail may carry text from the request, so it is escaped; type and title come from the
  // constants above.
  TJSONWriter::AppendEscaped(out, Detail);
  out += "\"}";
  return out;
}

void AddProblemDetails(THttpResponse& Response) {
  if (Response.ResponseNo < 400 || Response.ResponseNo > 599) return;
  std::string detail = Response.Reason;
  // Must come before the lines below: body, headers and the default detail all follow the status
  // set here.
  if (Response.ResponseNo == 501 && Response.Failure != nullptr)
    Response.ResponseNo = ClassifyFailure(Response.Failure, detail);
  if (detail.empty()) detail = textOf(Response.ResponseNo).meaning;
  Response.ContentType = "application/problem+json";
  Response.CharSet.clear();
  Response.ContentStream = ProblemDocument(Response.ResponseNo, detail);
  // HTTP requires a 401 to name the scheme the client may use.
  if (Response.ResponseNo == 401)
    Response.Headers.emplace_back("WWW-Authenticate", R"(Basic realm="torvane")");
  // The guard's own wait (RetryAfterSeconds) is sent as Retry-After too: one header, never two.
  const bool hasRetryAfter =
      Response.RetryAfterSeconds > 0 ||
      std::any_of(Response.Headers.begin(), Response.Headers.end(),
                  [](const auto& header) { return equalsNoCase(header.first, "Retry-After"); });
  // Tests the settled status, so a 501 turned into a 503 above also tells the client when to
  // return.
  if ((Response.ResponseNo == 503 || Response.ResponseNo == 429) && !hasRetryAfter)
    Response.Headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
}

}  // namespace webapi
