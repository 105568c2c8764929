/*
 * Checks the admin endpoint by calling Handle directly with hand-made requests, so no listening
 * port is needed; only the last test starts servers, on loopback addresses. Fake probes take the
 * place of the database, broker, draining flag, metrics and log. An empty string from the database
 * or broker probe means it is well, and other text is the reason it is not. The tests compare the
 * reply with the number of probe calls and the lines logged.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webapi.db.connection.hpp"
#include "webapi.service.admin.hpp"
#include "webapi.service.httpServer.hpp"
#include "webapi.service.metrics.hpp"

namespace webapi {
namespace {

struct TFakeProbes {
  std::string database;
  std::string broker;
  bool draining = false;
  std::atomic<int> asked{0};
  std::vector<std::string> logged;
  // The lambdas hold a pointer to this object, so the fake must outlive the endpoint built from
  // them; the tests declare it first. The database and broker probes share one counter, so a full
  // readiness check adds two.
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

THttpResponse get(const TAdminEndpoint& admin, const std::string& path, const std::string& method = "GET") {
  THttpRequest request;
  request.Command = method;
  request.Document = path;
  THttpResponse response;
  admin.Handle(request, response);
  return response;
}

// A response without content becomes an empty text, which fails to parse and leaves a null value,
// so IsObject is false.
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
    TFakeProbes fake;
    fake.database = c.database;
    fake.broker = c.broker;
    fake.draining = c.draining;
    // A fresh fake and endpoint for each row, since a readiness result is reused for a second and
    // would leak into the next row.
    const TAdminEndpoint admin(loopback(), fake.Probes());
    const THttpResponse r = get(admin, "/ready");
    EXPECT_EQ(r.ResponseNo, c.code) << c.database << c.broker << c.draining;
    EXPECT_EQ(r.ContentType, "application/json");
    const auto d = json(r);
    ASSERT_TRUE(d.IsObject()) << *r.ContentStream;
    EXPECT_STREQ(d["status"].GetString(), c.code == 200 ? "ok" : "unavailable");
    EXPECT_STREQ(d["version"].GetString(), std::string(kServiceVersion).c_str());
    EXPECT_EQ(d["draining"].GetBool(), c.draining);
    // Draining alone settles the answer, so the probes are not called and the checks of their
    // results below are skipped.
    if (c.draining) {
      EXPECT_EQ(fake.asked, 0) << "a draining service asks nobody";
      continue;
    }
    EXPECT_STREQ(d["database"].GetString(), *c.database ? "unavailable" : "ok");
    EXPECT_STREQ(d["broker"].GetString(), *c.broker ? "unavailable" : "ok");
    // The reason goes to the log only: it may name hosts, users and server messages.
    EXPECT_FALSE(d.HasMember("database_error") || d.HasMember("broker_error"));
    // At most one of the two is set in a row, so the joined text is just that reason.
    const std::string reason = std::string(c.database) + c.broker;
    if (!reason.empty()) {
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
  // Just past the one second of reuse, so the next request probes again and the count goes from 2
  // to 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get(admin, "/ready").ResponseNo, 503);
  EXPECT_EQ(fake.asked, 4);
  // The second check failed for the same reason, so the log still holds a single line.
  EXPECT_EQ(fake.logged, std::vector<std::string>{"Readiness: database unavailable: connection refused"});
  fake.database.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get(admin, "/ready").ResponseNo, 200);
  EXPECT_EQ(fake.logged.back(), "Readiness: database ok again");
}

// A pool still opening the sessions it opens ahead of demand is a database not ready yet.
TEST(AdminEndpoint, TheDatabaseIsNotReadyWhileThePoolOpensItsFirstSessions) {
  class TWarmingConnector final : public TPgConnector {
   public:
    // No connection is handed out, so the expected text can only come from Warming.
    std::shared_ptr<TPgConnection> Acquire(const TDBSettings&) const override { return nullptr; }
    std::string Warming() const override { return "1 of the first 4 database sessions open"; }
  };
  const TAdminProbes probes = ServiceProbes(
      TApiSettings{}, [] { return false; }, [] { return std::string(); }, nullptr,
      std::make_shared<TWarmingConnector>());
  EXPECT_EQ(probes.Database(), "1 of the first 4 database sessions open");
}

TEST(AdminEndpoint, LiveMetricsAndDescriptionAnswerOtherPathsAre404OtherMethods405) {
  TFakeProbes fake;
  fake.database = "down";  // liveness does not depend on it
  const TAdminEndpoint admin(loopback(), fake.Probes());
  const THttpResponse live = get(admin, "/live");
  EXPECT_EQ(live.ResponseNo, 200);
  EXPECT_STREQ(json(live)["status"].GetString(), "ok");
  EXPECT_EQ(fake.asked, 0);

  const THttpResponse metrics = get(admin, "/metrics");
  EXPECT_EQ(metrics.ResponseNo, 200);
  EXPECT_EQ(metrics.ContentType, "text/plain; version=0.0.4");
  EXPECT_NE(metrics.ContentStream->find("# TYPE torvane_http_requests_total counter"), std::string::npos);
  // The line breaks at both ends make this match whole lines, with the type line directly before
  // the sample.
  EXPECT_NE(metrics.ContentStream->find("\n# TYPE torvane_build_info gauge\ntorvane_build_info{version=\"" +
                                        std::string(kServiceVersion) + "\"} 1\n"),
            std::string::npos);

  const THttpResponse api = get(admin, "/openapi.json");
  EXPECT_EQ(api.ResponseNo, 200);
  EXPECT_EQ(*api.ContentStream, OpenApiDocument());
  EXPECT_TRUE(json(api).IsObject());

  EXPECT_EQ(get(admin, "/live", "HEAD").ResponseNo, 200);
  // Paths match exactly: a trailing slash, other case or a longer path is not found.
  for (const char* path : {"/", "/live/", "/LIVE", "/api/v1/info", "/metrics/x"})
    EXPECT_EQ(get(admin, path).ResponseNo, 404) << path;
  EXPECT_EQ(get(admin, "/ready", "POST").ResponseNo, 405);
}

TEST(AdminEndpoint, AProbeThatThrowsIsUnavailableNever200) {
  TAdminProbes probes;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to a probe returning text.
  probes.Database = []() -> std::string { throw std::runtime_error("no thread left"); };
  probes.Broker = [] { return std::string(); };
  probes.Draining = [] { return false; };
  probes.Metrics = [] { return std::string(); };
  std::vector<std::string> logged;
  probes.Log = [&logged](const std::string& line) { logged.push_back(line); };
  const TAdminEndpoint admin(loopback(), probes);
  const THttpResponse r = get(admin, "/ready");
  EXPECT_EQ(r.ResponseNo, 503);
  EXPECT_STREQ(json(r)["status"].GetString(), "unavailable");
  EXPECT_FALSE(json(r).HasMember("error"));
  EXPECT_EQ(logged, std::vector<std::string>{"Readiness check could not run: no thread left"});
}

TEST(AdminEndpoint, RefusesAPortOutsideTheTcpRange) {
  TFakeProbes fake;
  // 65536 and 70000 would wrap to 0 and 4464 if cut to 16 bits, so the range has to be checked on
  // the int. The constructor itself throws, before anything is started.
  for (int port : {-1, 65536, 70000}) {
    TAdminSettings s;
    s.Port = port;
    EXPECT_THROW(TAdminEndpoint(s, fake.Probes()), std::runtime_error) << port;
  }
}

TEST(HttpServerStart, BindsOnlyTheGivenAddressAndNamesABadOne) {
  const THttpHandler none = [](const THttpRequest&, THttpResponse&) {};
  THttpServerSettings s;
  s.Address = "127.0.0.1";
  THttpServer first(s, none);
  first.Start();
  ASSERT_NE(first.LocalPort(), 0);
  // The same port on another loopback address is free only when the first took just its own address.
  s.Address = "127.0.0.2";
  s.Port = first.LocalPort();
  THttpServer second(s, none);
  EXPECT_NO_THROW(second.Start());
  // The constructor takes the bad address without complaint; the error is expected from Start,
  // when the address is used.
  s.Address = "not-an-address";
  THttpServer bad(s, none);
  EXPECT_THROW(bad.Start(), std::runtime_error);
}

}  // namespace
}  // namespace webapi
