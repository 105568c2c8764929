#include "webapi.service.admin.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <utility>

#include "webapi.db.connection.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.health.hpp"
#include "webapi.service.httpServer.hpp"

namespace webapi {
namespace {

constexpr auto kDatabaseTimeout = std::chrono::seconds(2);
constexpr auto kBrokerTimeout = std::chrono::milliseconds(2000);

void answer(THttpResponse& response, int code, std::string contentType, std::string body) {
  response.ResponseNo = code;
  response.ContentType = std::move(contentType);
  response.CharSet = "utf-8";
  response.ContentStream = std::move(body);
}

// {"status":..., "version":...: the start every admin document shares; the caller adds and closes.
void startStatus(TJSONWriter& out, bool ok) {
  out.StartObject();
  out.String("status", ok ? "ok" : "unavailable");
  out.String("version", kServiceVersion);
}

std::string finish(TJSONWriter& out) {
  out.EndObject();
  return out.Take();
}

}  // namespace

TAdminProbes ServiceProbes(const TApiSettings& Settings, std::function<bool()> Draining,
                           std::function<std::string()> Metrics,
                           std::shared_ptr<const TMqttLiveState> LiveState,
                           std::shared_ptr<const TPgConnector> Connector) {
  TAdminProbes probes;
  probes.Metrics = std::move(Metrics);
  if (Settings.Admin.ReadyDatabase)
    probes.Database = [db = Settings.Database, Connector] {
      if (Connector != nullptr)
        if (std::string warming = Connector->Warming(); !warming.empty()) return warming;
      return ProbeDatabase(db, kDatabaseTimeout);
    };
  if (!Settings.Admin.ReadyBroker) {
    // Left unchecked: only currentstate uses the broker, and without it answers [] rather than failing.
  } else if (LiveState != nullptr && LiveState->Session != nullptr) {
    probes.Broker = [LiveState] { return LiveState->Session->Ready(); };
  } else {
    probes.Broker = [mqtt = Settings.Mqtt] { return ProbeBroker(mqtt, kBrokerTimeout); };
  }
  probes.Draining = std::move(Draining);
  return probes;
}

TAdminEndpoint::TAdminEndpoint(const TAdminSettings& Settings, TAdminProbes Probes)
    : FProbes(std::move(Probes)) {
  if (!FProbes.Draining || !FProbes.Metrics)
    throw std::invalid_argument("the admin listener needs the drain state and the metrics");
  if (Settings.Port <= 0 || Settings.Port > 65535)
    throw std::runtime_error("[admin] port " + std::to_string(Settings.Port) + " is not a TCP port");
  THttpServerSettings http;
  http.Port = static_cast<std::uint16_t>(Settings.Port);
  http.Address = Settings.Address;
  // Probes and scrapes are few; a small pool keeps a flood of them from costing the API threads.
  http.IoThreads = 1;
  http.MaxHandlerThreads = 8;
  http.MaxConnections = 64;
  http.MaxQueuedRequests = 16;
  FServer = std::make_unique<THttpServer>(
      http, [this](const THttpRequest& Request, THttpResponse& Response) { Handle(Request, Response); });
}

TAdminEndpoint::~TAdminEndpoint() {
  Stop();
}

void TAdminEndpoint::Start() {
  FServer->Start();
}

void TAdminEndpoint::Stop() {
  if (FServer) FServer->Stop();
}

std::uint16_t TAdminEndpoint::LocalPort() const {
  return FServer->LocalPort();
}

void TAdminEndpoint::Handle(const THttpRequest& Request, THttpResponse& Response) const {
  const std::string& path = Request.Document;
  const bool known = path == "/live" || path == "/ready" || path == "/metrics" || path == "/openapi.json";
  if (!known) {
    Response.ResponseNo = 404;
    return;
  }
  if (Request.Command != "GET" && Request.Command != "HEAD") {
    Response.ResponseNo = 405;
    return;
  }
  if (path == "/live") {
    TJSONWriter body;
    startStatus(body, true);
    answer(Response, 200, "application/json", finish(body));
  } else if (path == "/ready") {
    try {
      Ready(Response);
    } catch (const std::exception& e) {
      // A probe that could not even run (no thread, no memory) is a service that is not ready, never a 200.
      if (FProbes.Log) FProbes.Log(std::string("Readiness check could not run: ") + e.what());
      TJSONWriter body;
      startStatus(body, false);
      answer(Response, 503, "application/json", finish(body));
    }
  } else if (path == "/metrics") {
    answer(Response, 200, "text/plain; version=0.0.4", FProbes.Metrics());
  } else {
    answer(Response, 200, "application/json", std::string(OpenApiDocument()));
  }
}

void TAdminEndpoint::Ready(THttpResponse& Response) const {
  // A stopping service is taken out of rotation at once, without asking anyone.
  if (FProbes.Draining()) {
    TJSONWriter body;
    startStatus(body, false);
    body.Bool("draining", true);
    answer(Response, 503, "application/json", finish(body));
    return;
  }
  const auto [db, broker] = Checks();
  const bool ok = db.empty() && broker.empty();
  // Only which check failed: the reasons (host names, user names, server messages) are for the log.
  TJSONWriter body;
  startStatus(body, ok);
  const auto state = [](bool checked, const std::string& problem) {
    return !checked ? "unchecked" : problem.empty() ? "ok" : "unavailable";
  };
  body.String("database", state(static_cast<bool>(FProbes.Database), db));
  body.String("broker", state(static_cast<bool>(FProbes.Broker), broker));
  body.Bool("draining", false);
  answer(Response, ok ? 200 : 503, "application/json", finish(body));
}

std::pair<std::string, std::string> TAdminEndpoint::Checks() const {
  std::lock_guard lock(FReadyLock);
  const auto now = std::chrono::steady_clock::now();
  if (FReadyKnown && now - FReadyAt < kReadyReuse) return FReadyResult;
  // Both asked at once: the answer takes the longer of the two time-outs, not their sum. An unchecked one
  // counts as fine.
  std::future<std::string> database;
  if (FProbes.Database) database = std::async(std::launch::async, FProbes.Database);
  std::string broker = FProbes.Broker ? FProbes.Broker() : std::string();
  std::pair<std::string, std::string> result{database.valid() ? database.get() : std::string(),
                                             std::move(broker)};
  if (FProbes.Log) {
    // A failure is told when it starts or its reason changes, and its end once: a poller adds no lines.
    const auto tell = [&](const char* what, const std::string& before, const std::string& after) {
      if (after == before) return;
      FProbes.Log(after.empty() ? std::string("Readiness: ") + what + " ok again"
                                : std::string("Readiness: ") + what + " unavailable: " + after);
    };
    tell("database", FReadyKnown ? FReadyResult.first : std::string(), result.first);
    tell("broker", FReadyKnown ? FReadyResult.second : std::string(), result.second);
  }
  FReadyResult = result;
  FReadyAt = std::chrono::steady_clock::now();
  FReadyKnown = true;
  return result;
}

}  // namespace webapi
