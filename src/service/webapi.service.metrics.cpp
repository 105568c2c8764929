/*
 * Registers the series behind the metrics page and feeds them in two ways. Requests are pushed:
 * the constructor creates one counter per pair of resource word and status, and CountRequest finds
 * the pair and raises it. Numbers kept elsewhere are pulled: a function holding a reference or
 * pointer to their owner reads them when the registry renders. The constructor therefore comes
 * first, then the Watch overloads for the parts at hand, and a watched part has to stay in place
 * for as long as renders go on.
 */
#include "webapi.service.metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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
namespace {

// User and system time are added up, each as whole seconds plus microseconds: 1 s and 500000 us
// give 1.5. A failed call reads as 0.
double cpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel gives both numbers in pages, and the total size is read only to get to the resident
// count behind it. At a page size of 4096 bytes, 2560 resident pages come out as 10485760 bytes.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The error_code forms make a folder that cannot be listed end the loop instead of throwing into a
// render. Nothing is counted then, and the test at the end keeps the result at 0 rather than -1.
double openFiles() {
  std::error_code ec;
  double count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++count;
  return count > 0 ? count - 1 : 0;  // less the one the listing itself holds
}

// The soft limit is the one at which opening a file fails, so it is the number to hold
// process_open_fds against.
double maxFiles() {
  rlimit files{};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<double>(files.rlim_cur) : 0;
}

// Seconds since the epoch at which the process started: its start in clock ticks after boot (field 22 of
// /proc/self/stat, counted after the parenthesised name, which may hold spaces) plus the boot time.
double startTime() {
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Searched from the back, because the process name may itself hold a closing parenthesis; only
  // the last one is sure to end it.
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;  // the state, field 3, comes first
  // Skips fields 3 to 21, nineteen words, so that the next read yields field 22. A text that ends
  // early leaves the stream failed, and the check below returns 0.
  for (int i = 3; i < 22; ++i) fields >> field;
  if (!(fields >> field)) return 0;
  std::ifstream procStat("/proc/stat");
  std::string key;
  std::uint64_t boot = 0;
  // The file is read word by word, numbers included, until the word btime turns up; the number
  // after it is the boot time in seconds since the epoch.
  while (procStat >> key)
    if (key == "btime" && procStat >> boot) break;
  // Without a boot time the ticks alone would pass for a moment in 1970, so 0 is returned instead.
  if (boot == 0) return 0;
  // With 100 ticks a second, a start at tick 12345 is 123.45 s after boot; added to a boot time of
  // 1700000000 that makes 1700000123.45.
  return static_cast<double>(boot) + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// Registry is missing from the initializer list but declared ahead of the reference members, so it
// is built before they ask it for their series; declared below them, it would be used before it
// exists. Words is copied as views, not as text, so the characters behind them must outlive this
// object: CountRequest compares against them on each call.
TServiceMetrics::TServiceMetrics(const std::vector<std::string_view>& Words, bool Outages)
    : FWords(Words),
      FStatuses(kStatuses.begin(), kStatuses.end()),
      FRequestSeconds(Registry.Histogram("torvane_http_request_duration_seconds",
                                         "Time from a request reaching the dispatcher to its answer.",
                                         kRequestSecondsBounds)),
      FRefusedKeys(Registry.Counter("torvane_refused_keys_total",
                                    "Deprecated, use torvane_keys_refused_total: requests answered 401.")),
      FInFlight(Registry.Gauge("torvane_http_requests_in_flight",
                               "API requests in the dispatcher now (not those waiting for a thread).")) {
  // The running build as a constant series, so dashboards can tell versions apart.
  Registry
      .Gauge("torvane_build_info", "The running build; the value is always 1.",
             {{"version", std::string(kServiceVersion)}})
      .Set(1);
  // Has to stay the last word, since CountRequest takes the last index for a resource it does not
  // find.
  FWords.push_back("other");
  // Without Outages a 503 has no column of its own and lands in the "other" status.
  if (Outages) FStatuses.push_back(503);
  // One row per word, one column per status plus a last one for "other". Two declared words
  // without Outages make 3 rows of 7, so 21 series. They are created here so that CountRequest
  // only follows a pointer; this relies on the registry keeping a counter at the same address once
  // it is made.
  FRequests.resize(FWords.size());
  for (std::size_t w = 0; w < FWords.size(); ++w)
    for (std::size_t s = 0; s <= FStatuses.size(); ++s)
      FRequests[w].push_back(&Registry.Counter(
          "torvane_http_requests_total", "API requests answered, by resource word and status.",
          {{"resource", std::string(FWords[w])},
           {"status", s < FStatuses.size() ? std::to_string(FStatuses[s]) : std::string("other")}}));
  // LineStats belongs to the class, not to one log, so these three functions capture nothing. Each
  // takes its own reading, so the three numbers of one render may stem from slightly different
  // moments.
  Registry.GaugeFunction("torvane_log_pending_lines", "Log lines accepted and not yet written to a file.",
                         [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Pending); });
  Registry.GaugeFunction("torvane_log_dropped_lines",
                         "Log lines lost because a log file could not be written.",
                         [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Dropped); });
  Registry.CounterFunction("torvane_log_overflowed_lines_total",
                           "Log lines refused because more came between two writer passes than a log keeps.",
                           [] { return static_cast<double>(mirel::TMirelLogFile::LineStats().Overflowed); });
  // The process itself, under the names every Prometheus client library gives them.
  Registry.CounterFunction("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                           cpuSeconds);
  // Passed as plain functions, so each render measures anew.
  Registry.GaugeFunction("process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes);
  Registry.GaugeFunction("process_open_fds", "Open file descriptors.", openFiles);
  Registry.GaugeFunction("process_max_fds", "The soft limit on open file descriptors.", maxFiles);
  // The start never changes, so it is worked out once here and the value captured; renders do not
  // read /proc for it.
  Registry.GaugeFunction("process_start_time_seconds", "Start of the process since the epoch, in seconds.",
                         [start = startTime()] { return start; });
}

// Only parts that exist get series. The live-state half goes from the general to the special and
// returns at the first part that is null, so a series added further down appears only when all the
// parts checked above it are there.
void TServiceMetrics::Watch(const TPgConnector* Connector, const TMqttLiveState* LiveState) {
  if (Connector != nullptr) {
    const TPgTimings& timings = Connector->Timings();
    Registry.Add("torvane_db_connect_duration_seconds",
                 "Time to open a database session, failed attempts included.", timings.ConnectSeconds);
    Registry.Add("torvane_db_statement_duration_seconds", "Time of one database statement, rows fetched.",
                 timings.StatementSeconds);
    // The cast gives null for a connector that is not a pool. The session series are registered
    // all the same and show 0, so the set of names does not depend on the configuration.
    const auto* pool = dynamic_cast<const TPgConnectionPool*>(Connector);
    Registry.CounterFunction(
        "torvane_db_pool_timeouts_total", "Requests that gave up waiting for a pooled database session.",
        [pool] { return pool != nullptr ? static_cast<double>(pool->Stats().TimedOut) : 0.0; });
    Registry.GaugeFunction(
        "torvane_db_sessions_open",
        "Database sessions open now (pool_size or max_sessions; 0 when neither is set).",
        [pool] { return pool != nullptr ? static_cast<double>(pool->Stats().Open) : 0.0; });
    Registry.GaugeFunction(
        "torvane_db_sessions_idle", "Of the open database sessions, those not lent now.",
        [pool] { return pool != nullptr ? static_cast<double>(pool->Stats().Idle) : 0.0; });
    // Size and Min are read once and captured by value, unlike the Stats numbers above; a later
    // change to them would not show.
    const double size = pool != nullptr ? static_cast<double>(pool->Size()) : 0.0;
    const double min = pool != nullptr ? static_cast<double>(pool->Min()) : 0.0;
    Registry.GaugeFunction(
        "torvane_db_pool_max_sessions",
        "Database sessions open at most (pool_size, or max_sessions without it; 0: no cap).",
        [size] { return size; });
    Registry.GaugeFunction("torvane_db_pool_min_sessions",
                           "Database sessions kept open from the start (pool_min).", [min] { return min; });
  }
  if (LiveState == nullptr) return;
  const auto read = [this](const std::string& Name, const std::string& Help,
                           const std::atomic<std::uint64_t>& Counter, TMetricLabels Labels = {}) {
    // Capturing the reference parameter binds to the counter itself, not to this helper's
    // parameter, so the function stays valid after the helper returns. The argument must therefore
    // be a long-lived counter and not a temporary. A relaxed load is enough because each number
    // stands alone and orders no other data.
    Registry.CounterFunction(
        Name, Help, [&Counter] { return static_cast<double>(Counter.load(std::memory_order_relaxed)); },
        std::move(Labels));
  };
  // A reference, not a copy: the functions made by read must reach the counters that go on
  // counting.
  const TLiveStateCounters& c = LiveState->Counters;
  read("torvane_mqtt_connect_failures_total", "Live-state requests whose broker connection failed.",
       c.ConnectFailures);
  read("torvane_live_machines_asked_total", "Machines asked for their live state.", c.MachinesAsked);
  read("torvane_live_machines_answered_total", "Machines whose live state arrived in time.",
       c.MachinesAnswered);
  read("torvane_live_state_timeouts_total", "Live-state requests that ended with machines still silent.",
       c.Timeouts);
  // One name with three reason labels forms one family, so a sum over it gives the drops for these
  // reasons together. The name and help are shared variables to keep them the same in each
  // registration.
  const std::string dropped = "torvane_live_answers_dropped_total";
  const std::string droppedHelp =
      "Machine answers dropped before they reached a request: retained, over [mqtt] max_answer_bytes, or "
      "beyond a request's max_state_bytes.";
  read(dropped, droppedHelp, c.RetainedAnswers, {{"reason", "retained"}});
  read(dropped, droppedHelp, c.OversizedAnswers, {{"reason", "oversized"}});
  read(dropped, droppedHelp, c.OverRequestCap, {{"reason", "request_cap"}});
  // A plain pointer that does not keep the session alive. The session must be in place before this
  // call and not be replaced afterwards: one set later would not be watched.
  const TMqttSharedSession* session = LiveState->Session.get();
  if (session == nullptr) return;
  // An empty Ready() counts as up; one with content gives 0.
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
  // Open streams rise and fall, so they are registered as a gauge directly; read makes counters
  // only.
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
  // The index picks both the label word and the count, so the order of kFailureKindWords must
  // match the one TFailureLog counts by. It is captured by value because the loop variable is gone
  // when a render runs.
  for (std::size_t i = 0; i < kFailureKindWords.size(); ++i)
    Registry.CounterFunction("torvane_request_failures_total",
                             "Requests answered 501 by a failure below the dispatcher, by class.",
                             [&Failures, i] { return static_cast<double>(Failures.Count(i)); },
                             {{"class", std::string(kFailureKindWords[i])}});
  // Turns a reader of one field into the function the registry wants: a render takes fresh Stats
  // and picks that field. The reader is captured by value, since the one passed in is a temporary.
  const auto guard = [&Guard](auto read) {
    return [&Guard, read] { return static_cast<double>(read(Guard.Stats())); };
  };
  // One family for every refusal, by why: the database's check, the keys' form, a pair refused a moment ago,
  // an address over its refusals (429).
  const std::string refused = "torvane_keys_refused_total";
  const std::string refusedHelp =
      "Requests whose keys were refused, by reason; limited ones were answered 429.";
  // Pairs each label with the field it reads, so a further reason takes just one more row.
  const struct {
    const char* reason;
    std::uint64_t TRequestGuard::TStats::*count;
  } reasons[] = {{"database", &TRequestGuard::TStats::Refused},
                 {"form", &TRequestGuard::TStats::Implausible},
                 {"remembered", &TRequestGuard::TStats::RefusedCached},
                 {"limited", &TRequestGuard::TStats::Limited}};
  // The member pointer is copied into the reader; a reference to the row would dangle, because the
  // table is gone when this method returns.
  for (const auto& r : reasons)
    Registry.CounterFunction(refused, refusedHelp,
                             guard([count = r.count](const TRequestGuard::TStats& s) { return s.*count; }),
                             {{"reason", r.reason}});
  // The names before that family, kept for one release.
  const std::string unchecked = "torvane_keys_refused_unchecked_total";
  const std::string uncheckedHelp =
      "Deprecated, use torvane_keys_refused_total: key pairs answered 401 without asking the database.";
  Registry.CounterFunction(unchecked, uncheckedHelp,
                           guard([](const TRequestGuard::TStats& s) { return s.Implausible; }),
                           {{"reason", "form"}});
  Registry.CounterFunction(unchecked, uncheckedHelp,
                           guard([](const TRequestGuard::TStats& s) { return s.RefusedCached; }),
                           {{"reason", "remembered"}});
  Registry.CounterFunction(
      "torvane_keys_refused_limited_total",
      "Deprecated, use torvane_keys_refused_total{reason=\"limited\"}: requests answered 429.",
      guard([](const TRequestGuard::TStats& s) { return s.Limited; }));
  // Kept out of the refusal family: a check made in the lane is still a check, and its outcome is
  // not known from this number.
  Registry.CounterFunction("torvane_keys_checked_in_lane_total",
                           "Key checks of an address without refusals left, run a few at a time.",
                           guard([](const TRequestGuard::TStats& s) { return s.Laned; }));
}

// Each series holds the server by reference and the member pointer by value, and takes its own
// Stats when rendered. The pointer type is exact, so a field of another type than std::uint64_t
// does not fit this helper.
void TServiceMetrics::Watch(const THttpServer& Server) {
  const auto stat = [&Server](std::uint64_t THttpServerStats::*Field) {
    return [&Server, Field] { return static_cast<double>(Server.Stats().*Field); };
  };
  Registry.GaugeFunction("torvane_http_connections_open", "Client connections open on the API port.",
                         stat(&THttpServerStats::OpenConnections));
  Registry.CounterFunction("torvane_http_connections_refused_total",
                           "Connections closed at once: the connection limit was reached.",
                           stat(&THttpServerStats::RefusedConnections));
  Registry.CounterFunction("torvane_http_connections_refused_per_address_total",
                           "Connections closed at once: their address held max_connections_per_address.",
                           stat(&THttpServerStats::RefusedPerAddress));
  Registry.CounterFunction("torvane_http_first_byte_timeouts_total",
                           "New connections closed because their first bytes did not come in time.",
                           stat(&THttpServerStats::FirstByteTimeouts));
  Registry.CounterFunction("torvane_http_accept_errors_total",
                           "Failed accepts (out of descriptors and the like).",
                           stat(&THttpServerStats::AcceptErrors));
  Registry.CounterFunction("torvane_http_requests_shed_total",
                           "Requests answered 503: the request queue was full.",
                           stat(&THttpServerStats::ShedRequests));
  // Streams falls again as answers end, hence a gauge; StreamedAnswers below only adds up.
  Registry.GaugeFunction("torvane_http_streams", "Answers going out as they are read, now.",
                         stat(&THttpServerStats::Streams));
  Registry.CounterFunction("torvane_http_streamed_answers_total",
                           "Answers longer than stream_above_bytes, sent as they were read.",
                           stat(&THttpServerStats::StreamedAnswers));
  Registry.CounterFunction("torvane_http_spooled_answers_total",
                           "Streamed answers put aside in a spool file for a slow reader.",
                           stat(&THttpServerStats::SpooledAnswers));
  Registry.CounterFunction(
      "torvane_http_cut_answers_total",
      "Streamed answers that did not go out whole: a failure after the head, or the client "
      "left or stalled.",
      stat(&THttpServerStats::CutAnswers));
  Registry.CounterFunction("torvane_http_stalled_writes_total",
                           "Connections dropped: nothing of the answer taken within the write limit.",
                           stat(&THttpServerStats::StalledWrites));
}

// Two short linear searches and no allocation, which suits noexcept on a path taken for each
// request. With the six basic statuses a 404 is found at index 3, while a 418 runs through to
// index 6, the "other" column. An empty Resource matches no declared word and goes to the "other"
// row.
void TServiceMetrics::CountRequest(std::string_view Resource, int Status,
                                   std::chrono::nanoseconds Elapsed) noexcept {
  std::size_t w = 0;
  // The word search stops at the last entry without comparing it, and the status search stops one
  // past the list. Both are valid indexes only because the constructor put "other" last and gave
  // each row one extra column.
  const std::size_t other = FWords.size() - 1;
  while (w < other && FWords[w] != Resource) ++w;
  std::size_t s = 0;
  while (s < FStatuses.size() && FStatuses[s] != Status) ++s;
  FRequests[w][s]->Inc();
  FRequestSeconds.Observe(Elapsed);
  // A 401 is thus counted twice on purpose, in its word's row and in the older series without
  // labels.
  if (Status == 401) FRefusedKeys.Inc();
}

}  // namespace webapi
