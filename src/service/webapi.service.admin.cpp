#include "webapi.service.admin.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <utility>

#include "webapi.formatter.json.hpp"
#include "webapi.health.hpp"
#include "webapi.metrics.hpp"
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

void member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":\"";
  TJSONWriter::AppendEscaped(out, value);
  out += '"';
}

std::string statusBody(bool ok) {
  std::string out = ok ? "{\"status\":\"ok\"" : "{\"status\":\"unavailable\"";
  member(out, "version", kServiceVersion);
  return out;
}

}  // namespace

TAdminProbes ServiceProbes(const TApiSettings& Settings, std::function<bool()> Draining,
                           std::shared_ptr<const TMqttLiveState> LiveState) {
  TAdminProbes probes;
  probes.Database = [db = Settings.Database] { return ProbeDatabase(db, kDatabaseTimeout); };
  if (LiveState != nullptr && LiveState->Session != nullptr)
    probes.Broker = [LiveState] { return LiveState->Session->Ready(); };
  else
    probes.Broker = [mqtt = Settings.Mqtt] { return ProbeBroker(mqtt, kBrokerTimeout); };
  probes.Draining = std::move(Draining);
  if (LiveState != nullptr) probes.ComponentMetrics = [LiveState] { return LiveStateMetrics(*LiveState); };
  return probes;
}

std::string LiveStateMetrics(const TMqttLiveState& LiveState) {
  std::string out;
  const auto family = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ").append(name);
    out.append(" ").append(type).append("\n");
  };
  const auto sample = [&out](std::string_view name, std::string_view labels, std::uint64_t value) {
    out.append(name).append(labels).append(" ").append(std::to_string(value)).append("\n");
  };
  const auto read = [](const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  family("torvane_live_answers_dropped_total", "counter",
         "machine answers dropped before they reached a request: retained, or over [mqtt] max_answer_bytes");
  sample("torvane_live_answers_dropped_total", "{reason=\"retained\"}",
         read(LiveState.Dropped.RetainedAnswers));
  sample("torvane_live_answers_dropped_total", "{reason=\"oversized\"}",
         read(LiveState.Dropped.OversizedAnswers));
  if (LiveState.Session == nullptr) return out;
  const TMqttSharedSession::TCounters& c = LiveState.Session->Counters();
  const struct {
    std::string_view name, type, help;
    std::uint64_t value;
  } series[] = {
      {"torvane_live_session_up", "gauge", "1 while the shared broker session stands",
       LiveState.Session->Ready().empty() ? 1u : 0u},
      {"torvane_live_session_connects_total", "counter",
       "times the shared broker session was (re)established", read(c.Connects)},
      {"torvane_live_session_broker_away_total", "counter",
       "currentstate requests answered [] at once because the shared session was down", read(c.BrokerAway)},
      {"torvane_live_session_machines_asked_total", "counter", "machines asked over the shared session",
       read(c.MachinesAsked)},
      {"torvane_live_session_machines_answered_total", "counter",
       "machines that answered in time over the shared session, once per request", read(c.MachinesAnswered)},
      {"torvane_live_session_timeouts_total", "counter",
       "requests over the shared session that ended with machines still silent", read(c.Timeouts)},
  };
  for (const auto& s : series) {
    family(s.name, s.type, s.help);
    sample(s.name, "", s.value);
  }
  return out;
}

TAdminEndpoint::TAdminEndpoint(const TAdminSettings& Settings, TAdminProbes Probes)
    : FProbes(std::move(Probes)) {
  if (!FProbes.Database || !FProbes.Broker || !FProbes.Draining)
    throw std::invalid_argument("the admin listener needs every readiness probe");
  if (Settings.Port <= 0 || Settings.Port > 65535)
    throw std::runtime_error("[admin] port " + std::to_string(Settings.Port) + " is not a TCP port");
  THttpServerSettings http;
  http.Port = static_cast<std::uint16_t>(Settings.Port);
  http.Address = Settings.Address;
  // Probes and scrapes are few; a small pool keeps a flood of them from costing the API threads.
  http.IoThreads = 1;
  http.MaxHandlerThreads = 8;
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
    answer(Response, 200, "application/json", statusBody(true) + "}");
  } else if (path == "/ready") {
    try {
      Ready(Response);
    } catch (const std::exception& e) {
      // A probe that could not even run (no thread, no memory) is a service that is not ready, never a 200.
      std::string body = statusBody(false);
      member(body, "error", e.what());
      answer(Response, 503, "application/json", body + "}");
    }
  } else if (path == "/metrics") {
    std::string text = ServiceMetrics().Registry.Render();
    if (FProbes.ComponentMetrics) text += FProbes.ComponentMetrics();
    answer(Response, 200, "text/plain; version=0.0.4", std::move(text));
  } else {
    answer(Response, 200, "application/json", std::string(OpenApiDocument()));
  }
}

void TAdminEndpoint::Ready(THttpResponse& Response) const {
  // A stopping service is taken out of rotation at once, without asking anyone.
  if (FProbes.Draining()) {
    answer(Response, 503, "application/json", statusBody(false) + ",\"draining\":true}");
    return;
  }
  // Both asked at once: the answer takes the longer of the two time-outs, not their sum.
  auto database = std::async(std::launch::async, FProbes.Database);
  const std::string broker = FProbes.Broker();
  const std::string db = database.get();
  const bool ok = db.empty() && broker.empty();
  std::string body = statusBody(ok);
  member(body, "database", db.empty() ? "ok" : "unavailable");
  if (!db.empty()) member(body, "database_error", db);
  member(body, "broker", broker.empty() ? "ok" : "unavailable");
  if (!broker.empty()) member(body, "broker_error", broker);
  body += ",\"draining\":false}";
  answer(Response, ok ? 200 : 503, "application/json", std::move(body));
}

}  // namespace webapi
