#include "webapi.service.metrics.hpp"

#include <string>

#include "mirel.log.fileLog.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.mqttWatch.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.service.failureLog.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.version.hpp"

namespace webapi {

TServiceMetrics::TServiceMetrics(const std::vector<std::string_view>& Words, bool Outages)
    : FWords(Words),
      FStatuses(kStatuses.begin(), kStatuses.end()),
      FRequestSeconds(Registry.Histogram("torvane_http_request_duration_seconds",
                                         "Time from a request reaching the dispatcher to its answer.",
                                         kRequestSecondsBounds)),
      FRefusedKeys(Registry.Counter("torvane_refused_keys_total", "Requests answered 401: keys refused.")) {
  // The running build as a constant series, so dashboards can tell versions apart.
  Registry
      .Gauge("torvane_build_info", "The running build; the value is always 1.",
             {{"version", std::string(kServiceVersion)}})
      .Set(1);
  FWords.push_back("other");
  if (Outages) FStatuses.push_back(503);
  FRequests.resize(FWords.size());
  for (std::size_t w = 0; w < FWords.size(); ++w)
    for (std::size_t s = 0; s <= FStatuses.size(); ++s)
      FRequests[w].push_back(&Registry.Counter(
          "torvane_http_requests_total", "API requests answered, by resource word and status.",
          {{"resource", std::string(FWords[w])},
           {"status", s < FStatuses.size() ? std::to_string(FStatuses[s]) : std::string("other")}}));
  Registry.GaugeFunction("torvane_log_pending_lines", "Log lines accepted and not yet written to a file.",
                         [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Pending); });
  Registry.GaugeFunction("torvane_log_dropped_lines",
                         "Log lines lost because a log file could not be written.",
                         [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Dropped); });
  Registry.CounterFunction("torvane_log_overflowed_lines_total",
                           "Log lines refused because more came between two writer passes than a log keeps.",
                           [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Overflowed); });
}

void TServiceMetrics::Watch(const TPgConnector* Connector, const TMqttLiveState* LiveState) {
  if (Connector != nullptr) {
    const TPgTimings& timings = Connector->Timings();
    Registry.Add("torvane_db_connect_duration_seconds",
                 "Time to open a database session, failed attempts included.", timings.ConnectSeconds);
    Registry.Add("torvane_db_statement_duration_seconds", "Time of one database statement, rows fetched.",
                 timings.StatementSeconds);
    const auto* pool = dynamic_cast<const TPgConnectionPool*>(Connector);
    Registry.CounterFunction(
        "torvane_db_pool_timeouts_total", "Requests that gave up waiting for a pooled database session.",
        [pool] { return pool != nullptr ? static_cast<double>(pool->Stats().TimedOut) : 0.0; });
    Registry.GaugeFunction(
        "torvane_db_sessions_open",
        "Database sessions open now (pool_size or max_sessions; 0 when neither is set).",
        [pool] { return pool != nullptr ? static_cast<double>(pool->Stats().Open) : 0.0; });
  }
  if (LiveState == nullptr) return;
  const auto read = [this](const std::string& Name, const std::string& Help,
                           const std::atomic<std::uint64_t>& Counter, TMetricLabels Labels = {}) {
    Registry.CounterFunction(
        Name, Help, [&Counter] { return static_cast<double>(Counter.load(std::memory_order_relaxed)); },
        std::move(Labels));
  };
  const TLiveStateCounters& c = LiveState->Counters;
  read("torvane_mqtt_connect_failures_total", "Live-state requests whose broker connection failed.",
       c.ConnectFailures);
  read("torvane_live_machines_asked_total", "Machines asked for their live state.", c.MachinesAsked);
  read("torvane_live_machines_answered_total", "Machines whose live state arrived in time.",
       c.MachinesAnswered);
  read("torvane_live_state_timeouts_total", "Live-state requests that ended with machines still silent.",
       c.Timeouts);
  const std::string dropped = "torvane_live_answers_dropped_total";
  const std::string droppedHelp =
      "Machine answers dropped before they reached a request: retained, or over [mqtt] max_answer_bytes.";
  read(dropped, droppedHelp, c.RetainedAnswers, {{"reason", "retained"}});
  read(dropped, droppedHelp, c.OversizedAnswers, {{"reason", "oversized"}});
  const TMqttSharedSession* session = LiveState->Session.get();
  if (session == nullptr) return;
  Registry.GaugeFunction("torvane_live_session_up", "1 while the shared broker session stands.",
                         [session] { return session->Ready().empty() ? 1.0 : 0.0; });
  const TMqttSharedSession::TCounters& s = session->Counters();
  read("torvane_live_session_connects_total", "Times the shared broker session was (re)established.",
       s.Connects);
  read("torvane_live_session_broker_away_total",
       "Currentstate requests answered [] at once because the shared session was down.", s.BrokerAway);
  read("torvane_live_session_machines_asked_total", "Machines asked over the shared session.",
       s.MachinesAsked);
  read("torvane_live_session_machines_answered_total",
       "Machines that answered in time over the shared session, once per request.", s.MachinesAnswered);
  read("torvane_live_session_timeouts_total",
       "Requests over the shared session that ended with machines still silent.", s.Timeouts);
  const TMqttWatcher* watcher = LiveState->Watcher.get();
  if (watcher == nullptr) return;
  const TMqttWatcher::TCounters& w = watcher->Counters();
  Registry.GaugeFunction("torvane_event_streams_open", "Event streams of the live state open now.",
                         [&w] { return static_cast<double>(w.OpenStreams.load(std::memory_order_relaxed)); });
  read("torvane_event_streams_refused_total", "Event streams answered 503: [http] event_streams were open.",
       w.Refused);
  read("torvane_event_stream_events_total", "Machine states and silences handed to event streams.",
       w.EventsPushed);
  read("torvane_event_stream_states_skipped_total",
       "States replaced by a newer one before a slow event stream took them.", w.StatesSkipped);
  read("torvane_event_stream_asks_total",
       "Requests published to machines for the event streams (a rate of it: asks per second).", w.Asks);
}

void TServiceMetrics::Watch(const TRequestGuard& Guard, const TFailureLog& Failures) {
  for (std::size_t i = 0; i < TFailureLog::kClasses.size(); ++i)
    Registry.CounterFunction("torvane_request_failures_total",
                             "Requests answered 501 by a failure below the dispatcher, by class.",
                             [&Failures, i] { return static_cast<double>(Failures.Count(i)); },
                             {{"class", std::string(TFailureLog::kClasses[i])}});
  const auto guard = [&Guard](auto read) {
    return [&Guard, read] { return static_cast<double>(read(Guard.Stats())); };
  };
  const std::string unchecked = "torvane_keys_refused_unchecked_total";
  const std::string uncheckedHelp = "Key pairs answered 401 without asking the database, by reason.";
  Registry.CounterFunction(unchecked, uncheckedHelp,
                           guard([](const TRequestGuard::TStats& s) { return s.Implausible; }),
                           {{"reason", "form"}});
  Registry.CounterFunction(unchecked, uncheckedHelp,
                           guard([](const TRequestGuard::TStats& s) { return s.RefusedCached; }),
                           {{"reason", "remembered"}});
  Registry.CounterFunction("torvane_keys_refused_limited_total",
                           "Requests answered 429: their address collected too many refused keys.",
                           guard([](const TRequestGuard::TStats& s) { return s.Limited; }));
}

void TServiceMetrics::Watch(const THttpServer& Server) {
  const auto stat = [&Server](std::uint64_t THttpServerStats::*Field) {
    return [&Server, Field] { return static_cast<double>(Server.Stats().*Field); };
  };
  Registry.GaugeFunction("torvane_http_connections_open", "Client connections open on the API port.",
                         stat(&THttpServerStats::OpenConnections));
  Registry.CounterFunction("torvane_http_connections_refused_total",
                           "Connections closed at once: the connection limit was reached.",
                           stat(&THttpServerStats::RefusedConnections));
  Registry.CounterFunction("torvane_http_first_byte_timeouts_total",
                           "New connections closed because their first bytes did not come in time.",
                           stat(&THttpServerStats::FirstByteTimeouts));
  Registry.CounterFunction("torvane_http_accept_errors_total",
                           "Failed accepts (out of descriptors and the like).",
                           stat(&THttpServerStats::AcceptErrors));
  Registry.CounterFunction("torvane_http_requests_shed_total",
                           "Requests answered 503: the request queue was full.",
                           stat(&THttpServerStats::ShedRequests));
}

void TServiceMetrics::CountRequest(std::string_view Resource, int Status,
                                   std::chrono::nanoseconds Elapsed) noexcept {
  std::size_t w = 0;
  const std::size_t other = FWords.size() - 1;
  while (w < other && FWords[w] != Resource) ++w;
  std::size_t s = 0;
  while (s < FStatuses.size() && FStatuses[s] != Status) ++s;
  FRequests[w][s]->Inc();
  FRequestSeconds.Observe(Elapsed);
  if (Status == 401) FRefusedKeys.Inc();
}

}  // namespace webapi
