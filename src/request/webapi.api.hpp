#pragma once
// The one entry point of the REST API: answers one HTTP request at a time, from many threads at once.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "webapi.ds.http.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.route.factory.hpp"

namespace webapi {

class TAPI {
 public:
  using TRouteFactories = std::map<std::uint8_t, std::unique_ptr<TRouteFactory>>;

  // The dispatcher over its parts; the service puts together its own (webapi.service.api).
  TAPI(const TApiSettings& ApiSettings, std::shared_ptr<const IFormatter> Formatter,
       std::unique_ptr<TDaoFactory> DaoFactory, TRouteFactories RouteFactories,
       std::shared_ptr<const TClock> clock = SystemClock());
  ~TAPI();
  TAPI(const TAPI&) = delete;
  TAPI& operator=(const TAPI&) = delete;

  // Answers one request; never throws for failures of the request pipeline (they become 501).
  void Run(const THttpRequest& Request, THttpResponse& Response) const;
  // Answers, on the caller's thread, the requests that need neither the database nor a machine (refused,
  // unknown version or resource) and returns true; returns false, leaving Response as it was, for the rest.
  // Lets the HTTP endpoint answer those without handing them to another thread.
  bool RunAtOnce(const THttpRequest& Request, THttpResponse& Response) const;
  // Every resource word the route factories declare, each once, in the order of the first declaring it.
  std::vector<std::string_view> ResourceWords() const;

  // Told of every failure that Run answers 501, with the resource word resolved (empty: none); the
  // dispatcher itself logs nothing. Set at start, before the first request; must not throw.
  using TFailureHandler =
      std::function<void(std::exception_ptr Failure, const THttpRequest& Request, std::string_view Resource)>;
  void SetFailureHandler(TFailureHandler Handler) { FOnFailure = std::move(Handler); }

  const TRequestGuard& Guard() const { return *FGuard; }
  const TDaoFactory& DaoFactory() const { return *FDaoFactory; }

 private:
  // Run, or RunAtOnce when atOnceOnly.
  bool Answer(const THttpRequest& Request, THttpResponse& Response, bool atOnceOnly) const;
  // The declared word equal to Word, or empty.
  std::string_view declaredWord(std::string_view Word) const;

  TRouteFactories FRouterFactory;
  std::shared_ptr<const IFormatter> FFormatter;
  std::unique_ptr<TDaoFactory> FDaoFactory;
  TApiSettings FApiSettings;
  std::shared_ptr<const TClock> FClock;
  std::unique_ptr<TRequestGuard> FGuard;
  TFailureHandler FOnFailure;
};

}  // namespace webapi
