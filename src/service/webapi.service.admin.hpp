#pragma once
// The admin listener: liveness, readiness, metrics and the API description on a port of its own, apart from
// the API's answers and its access log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "webapi.dao.mqttSession.hpp"
#include "webapi.ds.http.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.version.hpp"

namespace webapi {

class THttpServer;

// The description of API version 1, embedded from docs/openapi.json at build time.
std::string_view OpenApiDocument();

// What readiness asks; each check answers empty when fine, else what failed. Metrics renders /metrics.
class TPgConnector;

struct TAdminProbes {
  // Either may be empty: that check is not run, and /ready says "unchecked" for it.
  std::function<std::string()> Database;
  std::function<std::string()> Broker;
  std::function<bool()> Draining;
  std::function<std::string()> Metrics;  // the /metrics text
  // Where what failed is told (the answer names only the check); optional.
  std::function<void(const std::string&)> Log;
};

// Probes against the configured database and broker ([admin] ready_checks: the database alone unless told),
// with short time-outs so /ready never hangs. With a shared broker session, readiness asks that session
// instead of making a connection of its own. Log is left for the caller.
// With a pool that opens its first sessions ahead of demand, the database is ready once they are open.
TAdminProbes ServiceProbes(const TApiSettings& Settings, std::function<bool()> Draining,
                           std::function<std::string()> Metrics,
                           std::shared_ptr<const TMqttLiveState> LiveState = nullptr,
                           std::shared_ptr<const TPgConnector> Connector = nullptr);

class TAdminEndpoint {
 public:
  TAdminEndpoint(const TAdminSettings& Settings, TAdminProbes Probes);
  ~TAdminEndpoint();  // stops
  TAdminEndpoint(const TAdminEndpoint&) = delete;
  TAdminEndpoint& operator=(const TAdminEndpoint&) = delete;

  // Binds Address:Port (plain HTTP); throws std::runtime_error with the bind error.
  void Start();
  void Stop();
  std::uint16_t LocalPort() const;

  // Answers one admin request: GET or HEAD of /live, /ready, /metrics, /openapi.json; 404 for any other
  // path, 405 for any other method.
  void Handle(const THttpRequest& Request, THttpResponse& Response) const;

 private:
  // Readiness checks are reused this long: a poller, or many, cost the database and broker one check a
  // second.
  static constexpr std::chrono::milliseconds kReadyReuse{1000};

  void Ready(THttpResponse& Response) const;
  // Runs both checks (or reuses the last result) and tells the log what changed.
  std::pair<std::string, std::string> Checks() const;

  const TAdminProbes FProbes;
  mutable std::mutex FReadyLock;  // one check at a time; callers meanwhile wait and reuse its result
  mutable std::chrono::steady_clock::time_point FReadyAt;
  mutable bool FReadyKnown = false;
  mutable std::pair<std::string, std::string> FReadyResult;  // database, broker: empty when fine
  std::unique_ptr<THttpServer> FServer;
};

}  // namespace webapi
