#include "webapi.service.problem.hpp"

#include <algorithm>

#include "webapi.db.error.hpp"
#include "webapi.db.pool.hpp"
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

TStatusText textOf(int status) {
  for (const TStatusText& text : kStatusTexts)
    if (text.status == status) return text;
  return {status, status < 500 ? "Client Error" : "Server Error", "the request was not answered"};
}

}  // namespace

int ClassifyFailure(const std::exception_ptr& Failure, std::string& Detail) {
  if (Failure == nullptr) return 501;
  try {
    std::rethrow_exception(Failure);
  } catch (const TPgPoolTimeout&) {
    Detail = "no database connection came free in time; try again later";
    return 503;
  } catch (const TPgConnectionError&) {
    Detail = "the database cannot be reached; try again later";
    return 503;
  } catch (...) {
    Detail = std::string(textOf(501).meaning);
    return 501;
  }
}

std::string ProblemDocument(int Status, std::string_view Detail) {
  std::string out = R"({"type":"about:blank","title":")";
  out += textOf(Status).title;
  out += R"(","status":)";
  out += std::to_string(Status);
  out += R"(,"detail":")";
  TJSONWriter::AppendEscaped(out, Detail);
  out += "\"}";
  return out;
}

void AddProblemDetails(THttpResponse& Response) {
  if (Response.ResponseNo < 400 || Response.ResponseNo > 599) return;
  std::string detail = Response.Reason;
  if (Response.ResponseNo == 501 && Response.Failure != nullptr)
    Response.ResponseNo = ClassifyFailure(Response.Failure, detail);
  if (detail.empty()) detail = textOf(Response.ResponseNo).meaning;
  Response.ContentType = "application/problem+json";
  Response.CharSet.clear();
  Response.ContentStream = ProblemDocument(Response.ResponseNo, detail);
  if (Response.ResponseNo == 401)
    Response.Headers.emplace_back("WWW-Authenticate", R"(Basic realm="torvane")");
  // The guard's own wait (RetryAfterSeconds) is sent as Retry-After too: one header, never two.
  const bool hasRetryAfter =
      Response.RetryAfterSeconds > 0 ||
      std::any_of(Response.Headers.begin(), Response.Headers.end(),
                  [](const auto& header) { return equalsNoCase(header.first, "Retry-After"); });
  if ((Response.ResponseNo == 503 || Response.ResponseNo == 429) && !hasRetryAfter)
    Response.Headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
}

}  // namespace webapi
