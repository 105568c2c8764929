#include "webapi.api.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "webapi.ds.requestInfo.hpp"
#include "webapi.ds.requestWatch.hpp"

namespace webapi {

TAPI::TAPI(const TApiSettings& ApiSettings, std::shared_ptr<const IFormatter> Formatter,
           std::unique_ptr<TDaoFactory> DaoFactory, TRouteFactories RouteFactories,
           std::shared_ptr<const TClock> clock)
    : FRouterFactory(std::move(RouteFactories)),
      FFormatter(std::move(Formatter)),
      FDaoFactory(std::move(DaoFactory)),
      FApiSettings(ApiSettings),
      FClock(std::move(clock)),
      FGuard(std::make_unique<TRequestGuard>(ApiSettings.Guard)) {
  if (FClock == nullptr) throw std::invalid_argument("TAPI needs a clock");
  for (const auto& [version, factory] : FRouterFactory)
    if (factory == nullptr)
      throw std::invalid_argument("TAPI: no route factory given for a registered version");
}

TAPI::~TAPI() {
  // Route factories point at the DAO factory, so they go first.
  FRouterFactory.clear();
  FDaoFactory.reset();
}

void TAPI::Run(const THttpRequest& Request, THttpResponse& Response) const {
  Answer(Request, Response, false);
}

bool TAPI::RunAtOnce(const THttpRequest& Request, THttpResponse& Response) const {
  return Answer(Request, Response, true);
}

std::vector<std::string_view> TAPI::ResourceWords() const {
  std::vector<std::string_view> words;
  for (const auto& [version, factory] : FRouterFactory)
    for (const std::string_view word : factory->Words())
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  return words;
}

std::string_view TAPI::declaredWord(std::string_view Word) const {
  for (const auto& [version, factory] : FRouterFactory)
    for (const std::string_view word : factory->Words())
      if (word == Word) return word;
  return {};
}

bool TAPI::Answer(const THttpRequest& Request, THttpResponse& Response, bool atOnceOnly) const {
  // The answer is built aside and written in one step, so a failure half-way never leaves part of a body
  // behind.
  int code = 501;
  std::string reason;  // for a problem document; see THttpResponse::Reason
  std::exception_ptr failure;
  std::string_view resource;
  int retryAfter = 0;
  std::string body;
  std::string contentType;
  TPieceProducer pieces;
  std::vector<std::pair<std::string, std::string>> headers;
  // Statements of this request watch the client's connection and are cancelled when it goes away.
  const TRequestWatch watch{Request.PeerSocket};
  const TRequestWatchScope watching(&watch);
  try {
    // Declared before the route so that it outlives it: the route holds a reference to it and may move its
    // window (fixDates).
    TRequestInfo info(Request, FApiSettings.Master.UserKey, FApiSettings.Master.ApiKey, FClock);
    // Counted under the word even when its version is unknown: the word says what was asked for.
    if (info.IsValid()) resource = declaredWord(info.Query());
    if (Request.Command != "GET") {
      code = 501;
      reason = "only GET is served";
    } else if (!info.IsValid()) {
      code = 400;
      reason = info.InvalidReason();
    } else if (const auto found = FRouterFactory.find(info.Version()); found == FRouterFactory.end()) {
      code = 404;
      reason = "API version " + std::to_string(info.Version()) + " is not served";
    } else if (atOnceOnly && found->second->Waits(info)) {
      return false;
    } else {
      const std::unique_ptr<TRoute> route = found->second->GetRoute(info);
      if (route == nullptr) throw std::logic_error("route factory answered no route");
      TResponse answer = route->Execute(FGuard.get(), Request.RemoteIP, Request.Sink);
      code = answer.Code;
      if (code == 429 || code == 503) retryAfter = answer.RetryAfterSeconds;
      reason = std::move(answer.Reason);
      if (code == 200) {
        body = std::move(answer.Content);
        contentType = std::move(answer.ContentType);
        pieces = std::move(answer.Pieces);
        headers = std::move(answer.Headers);
      }
    }
  } catch (...) {
    if (atOnceOnly) return false;  // left to the full run
    if (FOnFailure) FOnFailure(std::current_exception(), Request, resource);
    code = 501;
    failure = std::current_exception();
    reason.clear();
    body.clear();
    contentType.clear();
    pieces = nullptr;
    headers.clear();
  }
  Response.ResponseNo = code;
  if (code != 200) {
    Response.Reason = std::move(reason);
    Response.Failure = std::move(failure);
  }
  Response.Resource = resource;
  if (retryAfter > 0) Response.RetryAfterSeconds = retryAfter;
  if (code == 200) {
    Response.ContentType = std::move(contentType);
    Response.ContentStream = std::move(body);
    Response.CharSet = "UTF-8";
    Response.Pieces = std::move(pieces);
    Response.Headers.insert(Response.Headers.end(), headers.begin(), headers.end());
  }
  return true;
}

}  // namespace webapi
