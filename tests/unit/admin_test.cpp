/*
 * Exercises the operations endpoint by passing hand-built requests straight to its handler, so no
 * admin port is opened. The answers of the database, the broker and the draining flag come from a
 * fake whose fields each test sets, and which counts the checks and keeps the lines logged.
 * Readiness is remembered for a second, so tests either build a new endpoint for each case or wait
 * for the old result to lapse. Further tests call the real probe builder, the replay lag rule and
 * the metrics registry directly, and the last one starts real servers on loopback addresses.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.health.hpp"
#include "webapi.requestGuard.hpp"
#include "webapi.service.admin.hpp"
#include "webapi.service.failureLog.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.service.metrics.hpp"

namespace webapi {
namespace {

// The probes capture this object's address, so it must outlive the endpoint that holds them; each
// test declares the fake first. Because they read the fields when called, a test can change an
// answer after the endpoint is built.
struct TFakeProbes {
  // Empty means the dependency answered; other text is the reason it did not. The broker's field
  // works the same way.
  std::string database;
  std::string broker;
  bool draining = false;
  // Database and broker checks counted together, so one full readiness check adds two. Draining,
  // metrics and logging are not counted. Atomic, so the count holds whichever thread runs a probe.
  std::atomic<int> asked{0};
  std::vector<std::string> logged;
  // The initialiser relies on the order of the members of TAdminProbes: database, broker,
  // draining, metrics, log.
  TAdminProbes Probes() {
    return {[this] {
              ++asked;
              return database;
            },
            [this] {
              ++asked;
              return broker;
            },
            [this] { return draining; }, [] { return TServiceMetrics({"info"}).Registry.Render(); },
            [this](const std::string& line) { logged.push_back(line); }};
  }
};

TAdminSettings loopback() {
  TAdminSettings s;
  s.Port = 1;  // never started in these tests
  return s;
}

// Calls the handler in the test's own thread and returns what it filled in, with no socket or HTTP
// parsing between.
THttpResponse get(const TAdminEndpoint& admin, const std::string& path, const std::string& method = "GET") {
  THttpRequest request;
  request.Command = method;
  request.Document = path;
  THttpResponse response;
  admin.Handle(request, response);
  return response;
}

// A missing or malformed body leaves a document that is not an object, which is why tests assert
// IsObject before reading members.
rapidjson::Document json(const THttpResponse& r) {
  rapidjson::Document d;
  d.Parse(r.ContentStream.value_or("").c_str());
  return d;
}

TEST(AdminEndpoint, ReadyIs200OnlyWhenDatabaseAndBrokerAnswerAndNotDraining) {
  const struct {
    const char* database;
    const char* broker;
    bool draining;
    int code;
  } cases[] = {
      {"", "", false, 200},
      {"connection refused", "", false, 503},
      {"", "not authorised", false, 503},
      {"", "", true, 503},
  };
  for (const auto& c : cases) {
    // A new fake and endpoint for each row: a readiness result kept from the row before would
    // otherwise be served again within the second.
    TFakeProbes fake;
    fake.database = c.database;
    fake.broker = c.broker;
    fake.draining = c.draining;
    const TAdminEndpoint admin(loopback(), fake.Probes());
    const THttpResponse r = get(admin, "/ready");
    EXPECT_EQ(r.ResponseNo, c.code) << c.database << c.broker << c.draining;
    EXPECT_EQ(r.ContentType, "application/json");
    const auto d = json(r);
    ASSERT_TRUE(d.IsObject()) << *r.ContentStream;
    EXPECT_STREQ(d["status"].GetString(), c.code == 200 ? "ok" : "unavailable");
    EXPECT_STREQ(d["version"].GetString(), std::string(kServiceVersion).c_str());
    EXPECT_EQ(d["draining"].GetBool(), c.draining);
    // No check has run, so there is no database or broker state to compare and the rest of the
    // loop body does not apply.
    if (c.draining) {
      EXPECT_EQ(fake.asked, 0) << "a draining service asks nobody";
      continue;
    }
    // The first character tells an empty reason from a given one; comparing the pointers would
    // not.
    EXPECT_STREQ(d["database"].GetString(), *c.database ? "unavailable" : "ok");
    EXPECT_STREQ(d["broker"].GetString(), *c.broker ? "unavailable" : "ok");
    // The reason goes to the log only: it may name hosts, users and server messages.
    EXPECT_FALSE(d.HasMember("database_error") || d.HasMember("broker_error"));
    // At most one of the two is set in a row, so joining them yields that single reason, or
    // nothing when both answer.
    const std::string reason = std::string(c.database) + c.broker;
    if (!reason.empty()) {
      // Exactly one line, as only the failing dependency is reported and the healthy one is not
      // mentioned.
      ASSERT_EQ(fake.logged.size(), 1u);
      EXPECT_NE(fake.logged[0].find(reason), std::string::npos) << fake.logged[0];
    } else {
      EXPECT_TRUE(fake.logged.empty());
    }
  }
}

TEST(AdminEndpoint, ReadinessIsReusedForOneSecondAndAFailureIsLoggedOnceUntilItChanges) {
  TFakeProbes fake;
  fake.database = "connection refused";
  const TAdminEndpoint admin(loopback(), fake.Probes());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(admin, "/ready").ResponseNo, 503);
  EXPECT_EQ(fake.asked, 2);  // one database and one broker check for all five
  // A little more than the second for which a result is reused, so the next request has to check
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get(admin, "/ready").ResponseNo, 503);
  // The second round adds one database and one broker check to the first two.
  EXPECT_EQ(fake.asked, 4);
  // Both rounds failed with the same reason, yet there is one line: a repeated reason is not
  // logged again.
  EXPECT_EQ(fake.logged, std::vector<std::string>{"Readiness: database unavailable: connection refused"});
  // The endpoint holds the old failure until the second has passed, hence another wait before the
  // recovery can show.
  fake.database.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get(admin, "/ready").ResponseNo, 200);
  // Recovery is a change too and gets its own line, so the log shows when an outage began and
  // ended.
  EXPECT_EQ(fake.logged.back(), "Readiness: database ok again");
}

// A pool still opening the sessions it opens ahead of demand is a database not ready yet.
TEST(AdminEndpoint, TheDatabaseIsNotReadyWhileThePoolOpensItsFirstSessions) {
  class TWarmingConnector final : public TPgConnector {
   public:
    // Hands out no session, so the text expected below can only have come from Warming.
    std::shared_ptr<TPgConnection> Acquire(const TDBSettings&) const override { return nullptr; }
    std::string Warming() const override { return "1 of the first 4 database sessions open"; }
  };
  // Default settings leave the database check on; otherwise the probe called below would be an
  // empty function and the call would throw.
  const TAdminProbes probes = ServiceProbes(
      TApiSettings{}, [] { return false; }, [] { return std::string(); }, nullptr,
      std::make_shared<TWarmingConnector>());
  EXPECT_EQ(probes.Database(), "1 of the first 4 database sessions open");
}

// [admin] ready_checks: the broker is asked only when named; a check not asked never holds readiness back.
TEST(AdminEndpoint, OnlyTheNamedChecksAreAskedAndTheOthersSayUnchecked) {
  // The fake broker fails in every row, so the code shows whether it was asked: 200 in the first
  // row, where it is not named, and 503 in the others.
  const struct {
    bool database, broker;
    int code;
    const char *databaseState, *brokerState;
  } cases[] = {
      {true, false, 200, "ok", "unchecked"},  // the default: the broker is down, nobody minds
      {true, true, 503, "ok", "unavailable"},
      {false, true, 503, "unchecked", "unavailable"},
  };
  for (const auto& c : cases) {
    TApiSettings settings;
    settings.Admin.ReadyDatabase = c.database;
    settings.Admin.ReadyBroker = c.broker;
    // A check that is not named comes back as an empty function, not as one that reports success.
    // That is how the endpoint can tell "unchecked" from "ok".
    const TAdminProbes real = ServiceProbes(
        settings, [] { return false; }, [] { return std::string(); });
    EXPECT_EQ(static_cast<bool>(real.Database), c.database);
    EXPECT_EQ(static_cast<bool>(real.Broker), c.broker);
    // The same pattern of empty probes is rebuilt on the fake, so the endpoint's part is tested
    // without reaching a real database or broker.
    TFakeProbes fake;
    fake.broker = "connection refused";
    TAdminProbes probes = fake.Probes();
    if (!c.database) probes.Database = nullptr;
    if (!c.broker) probes.Broker = nullptr;
    const TAdminEndpoint admin(loopback(), probes);
    const THttpResponse r = get(admin, "/ready");
    EXPECT_EQ(r.ResponseNo, c.code) << c.database << c.broker;
    const auto d = json(r);
    ASSERT_TRUE(d.IsObject()) << *r.ContentStream;
    EXPECT_STREQ(d["database"].GetString(), c.databaseState);
    EXPECT_STREQ(d["broker"].GetString(), c.brokerState);
    // Adds up to 1, 2 and 1: a probe left out is not called, and naming both asks both.
    EXPECT_EQ(fake.asked, int{c.database} + int{c.broker});
  }
}

// [database] max_replay_lag_seconds: a standby that lags (or cannot say how far) is not ready; a primary is.
TEST(AdminEndpoint, AStandbyThatLagsIsNotReadyAPrimaryAlwaysIs) {
  const struct {
    bool inRecovery;
    // Seconds since the last replayed transaction; no value means that there is none to measure
    // from, which on a standby is a problem in itself.
    std::optional<double> lag;
    // The limit is inclusive: 30.0 against 30 passes and 95.2 does not. Zero turns the check off,
    // so even 5000 seconds are accepted.
    int max;
    const char* problem;  // nullptr: ready
  } cases[] = {
      {false, std::nullopt, 30, nullptr},  // a primary: the lag is not its to keep
      {true, 29.5, 30, nullptr},
      {true, 30.0, 30, nullptr},
      {true, 95.2, 30, "the standby's last replayed transaction is 95 s old (max_replay_lag_seconds=30)"},
      {true, std::nullopt, 30, "the standby has replayed no transaction since it started"},
      {true, 5000.0, 0, nullptr},  // not checked
  };
  for (const auto& c : cases) {
    const std::string problem = ReplayLagProblem(c.inRecovery, c.lag, c.max);
    EXPECT_EQ(problem, c.problem == nullptr ? "" : c.problem) << c.inRecovery << " " << c.max;
  }
}

// The series dashboards and promtool look for: the process's own, one refusal family, 429 as a status.
TEST(AdminEndpoint, MetricsNameTheProcessTheRefusalsAndEachStatus) {
  TServiceMetrics metrics({"info"});
  TRequestGuard guard(TGuardSettings{});
  const TFailureLog failures([](const std::string&) {}, {});
  // Makes the refusals counted by the guard appear in the rendered text, although nothing here
  // reports them to the metrics.
  metrics.Watch(guard, failures);
  guard.Admit("10.0.0.1", "bad key!", "x");  // refused for its form
  metrics.CountRequest("info", 429, std::chrono::milliseconds(1));
  {
    // The request counts as in flight for as long as this object lives, so the inner block brings
    // the gauge back to 0 before the second rendering.
    const auto running = metrics.Running();
    EXPECT_NE(metrics.Registry.Render().find("\ntorvane_http_requests_in_flight 1\n"), std::string::npos);
  }
  const std::string m = metrics.Registry.Render();
  // Looks for the series at the start of a line and followed by a space, so a longer name or a
  // comment line cannot match. Adding 2 skips that newline and space. The -1 for an absent series
  // keeps it apart from one that is present at 0.
  const auto value = [&m](const std::string& series) {
    const std::size_t at = m.find("\n" + series + " ");
    return at == std::string::npos ? -1.0 : std::stod(m.substr(at + series.size() + 2));
  };
  EXPECT_EQ(value("torvane_http_requests_in_flight"), 0);
  EXPECT_EQ(value(R"(torvane_http_requests_total{resource="info",status="429"})"), 1);
  // Present at 0, not absent: 429 has a series of its own and is not lumped in with the others.
  EXPECT_EQ(value(R"(torvane_http_requests_total{resource="info",status="other"})"), 0);
  EXPECT_EQ(value(R"(torvane_keys_refused_total{reason="form"})"), 1);
  for (const char* reason : {"database", "remembered", "limited"})
    EXPECT_EQ(value(std::string(R"(torvane_keys_refused_total{reason=")") + reason + "\"}"), 0) << reason;
  EXPECT_EQ(value(R"(torvane_keys_refused_unchecked_total{reason="form"})"), 1);  // the old name, kept
  EXPECT_GT(value("process_cpu_seconds_total"), 0);
  // More than 1048576, which a figure given in kilobytes or pages by mistake would hardly reach.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  // Standard input, output and error are normally open in any process.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = value("process_start_time_seconds");
  // One second of slack for rounding between the reported start and the clock read here.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);  // this test program started within the day
}

TEST(AdminEndpoint, LiveMetricsAndDescriptionAnswerOtherPathsAre404OtherMethods405) {
  TFakeProbes fake;
  fake.database = "down";  // liveness does not depend on it
  const TAdminEndpoint admin(loopback(), fake.Probes());
  const THttpResponse live = get(admin, "/live");
  EXPECT_EQ(live.ResponseNo, 200);
  EXPECT_STREQ(json(live)["status"].GetString(), "ok");
  // Counted right after the liveness request, before any other path could have asked.
  EXPECT_EQ(fake.asked, 0);

  const THttpResponse metrics = get(admin, "/metrics");
  EXPECT_EQ(metrics.ResponseNo, 200);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4");
  EXPECT_NE(metrics.ContentStream->find("# TYPE torvane_http_requests_total counter"), std::string::npos);
  // The search text spans two lines, so the sample has to follow its type line directly.
  EXPECT_NE(metrics.ContentStream->find("\n# TYPE torvane_build_info gauge\ntorvane_build_info{version=\"" +
                                        std::string(kServiceVersion) + "\"} 1\n"),
            std::string::npos);

  const THttpResponse api = get(admin, "/openapi.json");
  EXPECT_EQ(api.ResponseNo, 200);
  EXPECT_EQ(*api.ContentStream, OpenApiDocument());
  EXPECT_TRUE(json(api).IsObject());

  EXPECT_EQ(get(admin, "/live", "HEAD").ResponseNo, 200);
  // Paths match whole and by case: a trailing slash, capitals or an extra segment make them
  // unknown.
  for (const char* path : {"/", "/live/", "/LIVE", "/api/v1/info", "/metrics/x"})
    EXPECT_EQ(get(admin, path).ResponseNo, 404) << path;
  // The path is known, so the refusal is for the method, and it is not a 404.
  EXPECT_EQ(get(admin, "/ready", "POST").ResponseNo, 405);
}

TEST(AdminEndpoint, AProbeThatThrowsIsUnavailableNever200) {
  TAdminProbes probes;
  probes.Database = []() -> std::string { throw std::runtime_error("no thread left"); };
  // Everything but the database probe is healthy, so the 503 can only come from the exception.
  probes.Broker = [] { return std::string(); };
  probes.Draining = [] { return false; };
  probes.Metrics = [] { return std::string(); };
  std::vector<std::string> logged;
  probes.Log = [&logged](const std::string& line) { logged.push_back(line); };
  const TAdminEndpoint admin(loopback(), probes);
  const THttpResponse r = get(admin, "/ready");
  EXPECT_EQ(r.ResponseNo, 503);
  EXPECT_STREQ(json(r)["status"].GetString(), "unavailable");
  // The exception's text goes to the log alone, as the reasons of ordinary failures do.
  EXPECT_FALSE(json(r).HasMember("error"));
  EXPECT_EQ(logged, std::vector<std::string>{"Readiness check could not run: no thread left"});
}

TEST(AdminEndpoint, RefusesAPortOutsideTheTcpRange) {
  TFakeProbes fake;
  // The values just outside 0 to 65535, and one well beyond. The constructor itself refuses them,
  // before anything is started.
  for (int port : {-1, 65536, 70000}) {
    TAdminSettings s;
    s.Port = port;
    EXPECT_THROW(TAdminEndpoint(s, fake.Probes()), std::runtime_error) << port;
  }
}

TEST(HttpServerStart, BindsOnlyTheGivenAddressAndNamesABadOne) {
  // No request is sent in this test; the servers only need some handler to be built.
  const THttpHandler none = [](const THttpRequest&, THttpResponse&) {};
  THttpServerSettings s;
  s.Address = "127.0.0.1";
  THttpServer first(s, none);
  first.Start();
  // ASSERT, because the second server below is given this port and a zero would make the
  // comparison meaningless.
  ASSERT_NE(first.LocalPort(), 0);
  // The same port on another loopback address is free only when the first took just its own address.
  s.Address = "127.0.0.2";
  s.Port = first.LocalPort();
  THttpServer second(s, none);
  EXPECT_NO_THROW(second.Start());
  s.Address = "not-an-address";
  THttpServer bad(s, none);
  // The server was built outside the check, so the bad address is reported by Start and not by the
  // constructor.
  EXPECT_THROW(bad.Start(), std::runtime_error);
}

}  // namespace
}  // namespace webapi
