// Connection reuse against the real server: one session serves DAO after DAO, broken and failed sessions
// never reach the next borrower, the pool stays within its bound, and the dispatcher answers as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/pg_fixture.hpp"
#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.db.query.hpp"
#include "webapi.formatter.json.hpp"
#include "webapi.route.factory.v1.hpp"
#include "webapi.service.api.hpp"
#include "webapi.service.metrics.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;
using test::TPgTestDatabase;

const char* const kFixture = R"sql(
insert into ttimezone values (1, -3);
insert into tusuario values (1, 'alice', 1);
insert into tapiintegra values (1, 1, 'alicekey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values (1, 'S100', 'Lathe 100');
insert into tsensor values ('S100');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1);
)sql";

THttpResponse get(const TAPI& api, const std::string& target) {
  THttpRequest request;
  request.Command = "GET";
  AnalyseRawRequest(target, "", request);
  THttpResponse response;
  api.Run(request, response);
  return response;
}

TRequestInfo aliceRequest() {
  THttpRequest request;
  request.Command = "GET";
  AnalyseRawRequest("/api/v1/alice/alicekey/info", "", request);
  return TRequestInfo(request, "", "");
}

// Each test gets a database of its own, so its server-side connection count is its own too.
class PgPool : public ::testing::Test {
 protected:
  void SetUp() override {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
    db->Exec(kFixture);
  }
  void TearDown() override {
    if (db) db->WaitForConnections(0);
  }

  std::shared_ptr<TPgConnectionPool> pool(std::size_t size, std::chrono::milliseconds wait = 2s) const {
    return std::make_shared<TPgConnectionPool>(db->Settings(), size, wait);
  }
  TApiSettings pooled(int size, int waitMs) const {
    TApiSettings s = db->ApiSettings();
    s.Database.PoolSize = size;
    s.Database.PoolWaitMs = waitMs;
    return s;
  }
  // Ends every server session on this database, as a server restart would.
  void terminateSessions() const {
    db->AdminScalar("select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = '" +
                    db->Name() + "'");
    db->WaitForConnections(0);
  }

  std::unique_ptr<TPgTestDatabase> db;
};

TEST_F(PgPool, SettingsChooseTheConnector) {
  TDBSettings s = db->Settings();
  // Without reuse: a new session per DAO, at most max_sessions (32 unless set) at once.
  const auto capped = std::dynamic_pointer_cast<const TPgConnectionPool>(NewConnector(s));
  ASSERT_NE(capped, nullptr);
  EXPECT_EQ(capped->Size(), 32u);
  EXPECT_FALSE(capped->KeepsIdle());
  s.MaxSessions = 0;
  EXPECT_EQ(NewConnector(s), NewConnectionPerDao());
  s.PoolSize = 4;
  s.PoolMin = 2;
  const auto connector = std::dynamic_pointer_cast<const TPgConnectionPool>(NewConnector(s));
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->Size(), 4u);
  EXPECT_EQ(connector->Min(), 2u);
  EXPECT_TRUE(connector->KeepsIdle());
}

// Background opens finish in their own time: polled for up to 20 s.
using test::eventually;

TEST_F(PgPool, PoolMinSessionsAreOpenedAheadOfDemandAndTheFirstBorrowsTakeThem) {
  const auto p = std::make_shared<TPgConnectionPool>(db->Settings(), 4, 2s, true, 2);
  ASSERT_TRUE(eventually([&] { return p->Warming().empty(); })) << p->Warming();
  EXPECT_EQ(db->WaitForConnections(2), 2);
  const TRequestInfo alice = aliceRequest();
  const TPgDaoFactory factory(db->ApiSettings(), p);
  {
    const auto a = factory.CreateInfoDao();
    const auto b = factory.CreateInfoDao();
    EXPECT_TRUE(a->isValidApiKey(alice));
    EXPECT_TRUE(b->isValidApiKey(alice));
  }
  const TPgConnectionPool::TStats s = p->Stats();
  EXPECT_EQ(s.Opened, 2u);  // nobody waited for a new session
  EXPECT_EQ(s.Reused, 0u);  // lending a session opened ahead is not reuse
  EXPECT_EQ(s.Idle, 2u);
  // A session closed after a failed statement is replaced in the background: the pool keeps its minimum.
  {
    TPgQuery failing(p->Acquire(db->Settings()));
    EXPECT_THROW(failing.Open("select 1/0"), TPgError);
  }
  EXPECT_TRUE(eventually([&] { return p->Stats().Idle == 2; }));
  EXPECT_EQ(p->Stats().Opened, 3u);
  EXPECT_EQ(p->Stats().Discarded, 1u);
}

TEST_F(PgPool, APoolThatCannotReachItsServerSaysWhyItIsNotReadyYet) {
  const TDBSettings s = test::UnreachableDatabase();
  const auto p = std::make_shared<TPgConnectionPool>(s, 4, 2s, true, 2);
  ASSERT_TRUE(eventually([&] { return p->Warming().find("last failure") != std::string::npos; }));
  EXPECT_EQ(p->Warming().rfind("0 of the first 2 database sessions open; last failure: ", 0), 0u)
      << p->Warming();
  // A borrow still fails at once with the connection error, not after the pool's wait.
  TPgQuery q(p->Acquire(s));
  EXPECT_THROW(q.Open("select 1"), TPgConnectionError);
  EXPECT_EQ(p->Stats().TimedOut, 0u);
}

// Server-side counts are waited for: a closed session's server process may still be on its way out.
TEST_F(PgPool, DaosOneAfterAnotherShareOneSessionAndHeldDaosEachHoldOne) {
  const auto p = pool(3);
  const TPgDaoFactory factory(db->ApiSettings(), p);
  const TRequestInfo alice = aliceRequest();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(factory.CreateInfoDao()->isValidApiKey(alice));
  EXPECT_EQ(db->WaitForConnections(1), 1);
  EXPECT_EQ(p->Stats().Opened, 1u);
  EXPECT_EQ(p->Stats().Reused, 4u);

  // The three DAOs of one request, alive together, hold three sessions; released, all three stay open.
  {
    const auto a = factory.CreateInfoDao();
    const auto b = factory.CreateSummaryDao();
    const auto c = factory.CreateConsolidatedDao();
    const auto idle = factory.CreateInfoDao();  // runs nothing: borrows nothing
    for (IDao* dao : {static_cast<IDao*>(a.get()), static_cast<IDao*>(b.get()), static_cast<IDao*>(c.get())})
      EXPECT_TRUE(dao->isValidApiKey(alice));
    EXPECT_EQ(p->Stats().Open, 3u);
    EXPECT_EQ(p->Stats().Idle, 0u);
  }
  EXPECT_EQ(p->Stats().Idle, 3u);
  EXPECT_EQ(db->WaitForConnections(3), 3);
}

TEST_F(PgPool, SessionsEndedByTheServerAreReplacedBeforeUse) {
  const auto p = pool(2);
  const TPgDaoFactory factory(db->ApiSettings(), p);
  const TRequestInfo alice = aliceRequest();
  {
    const auto a = factory.CreateInfoDao();
    const auto b = factory.CreateInfoDao();
    EXPECT_TRUE(a->isValidApiKey(alice));
    EXPECT_TRUE(b->isValidApiKey(alice));
  }
  terminateSessions();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(factory.CreateInfoDao()->isValidApiKey(alice)) << "round " << i;
  EXPECT_EQ(p->Stats().Replaced, 1u);  // the second dead one is still idle, replaced when next needed
  EXPECT_EQ(p->Stats().Open, 2u);
  EXPECT_EQ(db->WaitForConnections(1), 1);
}

TEST_F(PgPool, APooledSessionPreparesEachStatementOnceAndItsReplacementAfresh) {
  const auto p = pool(1);
  const TPgDaoFactory factory(db->ApiSettings(), p);
  const TRequestInfo alice = aliceRequest();
  const auto preparedOn = [this](const std::shared_ptr<const TPgConnector>& connector) {
    TPgQuery q(connector->Acquire(db->Settings()));
    q.Open("select count(*) from pg_prepared_statements");
    return q.AsInteger(0);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(factory.CreateInfoDao()->isValidApiKey(alice));
    // The key check and the count itself, each prepared once; a repeat finds both.
    EXPECT_EQ(preparedOn(p), 2);
    EXPECT_EQ(preparedOn(p), 2);
    // A restarted server forgets them; the replacement session prepares its own rather than name the lost.
    terminateSessions();
  }
  EXPECT_EQ(p->Stats().Replaced, 1u);
  EXPECT_EQ(p->Stats().Discarded, 0u);
  // A connection of its own (no pool) prepares nothing.
  EXPECT_EQ(preparedOn(NewConnectionPerDao()), 0);
}

TEST_F(PgPool, OnlyASessionLeftCleanGoesBack) {
  const struct {
    const char* sql;
    bool fails;
    bool kept;
  } cases[] = {
      {"select 1", false, true},
      {"select 1/0", true, false},  // the statement failed
      {"select * from no_such_table", true, false},
      {"begin", false, false},                                         // left inside a transaction
      {"select pg_terminate_backend(pg_backend_pid())", true, false},  // the link broke
  };
  for (const auto& c : cases) {
    const auto p = pool(1);
    {
      TPgQuery q(p->Acquire(db->Settings()));
      if (c.fails) {
        EXPECT_THROW(q.Open(c.sql), TPgError) << c.sql;
      } else {
        q.Open(c.sql);
      }
    }
    const TPgConnectionPool::TStats s = p->Stats();
    EXPECT_EQ(s.Idle, c.kept ? 1u : 0u) << c.sql;
    EXPECT_EQ(s.Open, c.kept ? 1u : 0u) << c.sql;
    EXPECT_EQ(s.Discarded, c.kept ? 0u : 1u) << c.sql;
    EXPECT_EQ(db->WaitForConnections(c.kept ? 1 : 0), c.kept ? 1 : 0) << c.sql;
    // The slot is free again either way.
    TPgQuery next(p->Acquire(db->Settings()));
    next.Open("select 1");
    EXPECT_EQ(next.AsInteger(0), 1) << c.sql;
  }
}

TEST_F(PgPool, ABorrowThatWaitsTooLongFailsAndTheSlotServesTheNextOne) {
  const auto p = pool(1, 50ms);
  auto held = std::make_unique<TPgQuery>(p->Acquire(db->Settings()));
  held->Open("select 1");
  TPgQuery waiting(p->Acquire(db->Settings()));
  TServiceMetrics metrics({});
  metrics.Watch(p.get(), nullptr);
  EXPECT_THROW(waiting.Open("select 1"), TPgPoolTimeout);
  EXPECT_EQ(p->Stats().TimedOut, 1u);
  // What /metrics shows: the pool's own count, once.
  EXPECT_NE(metrics.Registry.Render().find("\ntorvane_db_pool_timeouts_total 1\n"), std::string::npos);
  held.reset();
  waiting.Open("select 2");
  EXPECT_EQ(waiting.AsInteger(0), 2);
  EXPECT_EQ(p->Stats().Opened, 1u);
}

TEST_F(PgPool, DispatcherAnswersAsBeforeWithOneSessionPerRequestAndAStarvedRequest501) {
  // pool_size 1 is enough: a date word's time zone and the statistics' machine list are read on the session
  // the route already holds.
  const auto apiOwner = NewServiceAPI(pooled(1, 50)).Api;
  const TAPI& api = *apiOwner;
  const struct {
    const char* target;
    int code;
    int connections;  // open on the server afterwards
  } cases[] = {
      {"/api/v1/alice/alicekey/summary", 400, 0},  // no window: stops before the database
      {"/api/v1/alice/alicekey/info", 200, 1},
      {"/api/v1/alice/wrongkey/info", 401, 1},
      {"/api/v1/alice/alicekey/summary?lasthour", 200, 1},
      {"/api/v1/alice/alicekey/overallactive?today", 200, 1},
      {"/api/v1/alice/alicekey/totalpulses", 200, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(api, c.target).ResponseNo, c.code) << c.target;
    EXPECT_EQ(db->WaitForConnections(c.connections), c.connections) << c.target;
  }
  // A request that finds the only session held waits out the bound and fails; the session serves the next.
  const auto p = pool(1, 50ms);
  const auto formatter = std::make_shared<TJSONFormatter>();
  auto daoFactory = std::make_unique<TPgDaoFactory>(pooled(1, 50), p);
  TAPI::TRouteFactories routes;
  routes.emplace(1, std::make_unique<TRouteFactoryV1>(formatter, daoFactory.get()));
  const TAPI starved(pooled(1, 50), formatter, std::move(daoFactory), std::move(routes));
  auto held = std::make_unique<TPgQuery>(p->Acquire(db->Settings()));
  held->Open("select 1");
  EXPECT_EQ(get(starved, "/api/v1/alice/alicekey/info").ResponseNo, 501);
  held.reset();
  EXPECT_EQ(get(starved, "/api/v1/alice/alicekey/info").ResponseNo, 200);
}

// Many request threads on a small pool: never more sessions than the bound, every borrow served, failed
// sessions replaced. Its own suite name, so the ThreadSanitizer stage of scripts/test.sh can pick it.
class PgPoolThreads : public PgPool {};

TEST_F(PgPoolThreads, ConcurrentBorrowersStayWithinTheBound) {
  constexpr std::size_t kSize = 3;
  constexpr int kThreads = 8, kRounds = 25;
  const auto p = pool(kSize, 30s);
  std::atomic<int> served{0}, failed{0}, worstOpen{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          TPgQuery q(p->Acquire(db->Settings()));
          try {
            // Every seventh statement fails, so discards and new sessions mix with reuse.
            q.Open((t + i) % 7 == 0 ? "select 1/0" : "select pg_backend_pid()");
            ++served;
          } catch (const TPgError&) {
            ++failed;
          }
          const int open = static_cast<int>(p->Stats().Open);
          int seen = worstOpen.load();
          while (open > seen && !worstOpen.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  // Opens started for borrows that were then served by a session given back finish in the background.
  EXPECT_TRUE(eventually([&] { return p->Stats().Open == p->Stats().Idle; }));
  const TPgConnectionPool::TStats s = p->Stats();
  EXPECT_EQ(served + failed, kThreads * kRounds);
  EXPECT_GT(failed.load(), 0);
  EXPECT_LE(worstOpen.load(), static_cast<int>(kSize));
  EXPECT_EQ(s.TimedOut, 0u);
  EXPECT_EQ(s.Discarded, static_cast<std::size_t>(failed.load()));
  EXPECT_EQ(s.Open, s.Idle);
  EXPECT_EQ(s.Opened - s.Discarded, s.Open);
  // A discarded session's server process may still be on its way out when the pool already counts it closed.
  EXPECT_EQ(db->WaitForConnections(static_cast<int>(s.Open)), static_cast<int>(s.Open));
}

// A borrow that has a new session opened for it takes a session given back meanwhile, without waiting for
// the open; the open, once done, leaves its session idle for the next borrow.
TEST_F(PgPoolThreads, ABorrowTakesASessionGivenBackWhileItsOwnIsStillOpening) {
  // Every open first tries a listener that never answers, for connect_timeout, then the real server.
  TDBSettings s = db->Settings();
  s.Hostname = "127.0.0.1,127.0.0.1";
  s.Ports = std::to_string(test::SilentListenerPort()) + "," + std::to_string(s.Port);
  s.ConnectTimeout = 2;
  // A borrow waits for its own open no longer than the pool's bound: room for the silent host's time-out.
  const auto p = std::make_shared<TPgConnectionPool>(s, 2, 10s, true);

  auto first = std::make_unique<TPgQuery>(p->Acquire(s));
  first->Open("select pg_backend_pid()");
  const std::string firstPid = first->AsString(0);
  std::string secondPid;
  std::jthread second([&] {
    TPgQuery q(p->Acquire(s));
    q.Open("select pg_backend_pid()");
    secondPid = q.AsString(0);
  });
  ASSERT_TRUE(eventually([&] { return p->Stats().Open == 2; }));  // its open is under way
  first.reset();
  second.join();
  EXPECT_EQ(secondPid, firstPid);
  EXPECT_TRUE(eventually([&] { return p->Stats().Idle == 2; }));
  EXPECT_EQ(p->Stats().Opened, 2u);
}

// Stamps that name the user's offset read it on the session the route already holds: with more parallel
// requests than sessions, a second borrow per request would leave every request waiting on the others.
TEST_F(PgPoolThreads, StampsWithTheUsersOffsetNeedNoSecondSession) {
  TApiSettings s = pooled(4, 2000);
  s.Api.TimestampOffset = true;
  s.Guard.RefusedBurst = 0;  // the first checks of one pair all run at once: this is about sessions alone
  const auto apiOwner = NewServiceAPI(s).Api;
  constexpr int kRequests = 40;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&] {
        const auto r =
            get(*apiOwner,
                "/api/v1/alice/alicekey/summary?start_time=2024-03-05T08:00:00&end_time=2024-03-05T12:00:00");
        if (r.ResponseNo == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), kRequests);
}

TEST_F(PgPoolThreads, ABorrowWaitsForItsOwnOpenNoLongerThanThePoolsBound) {
  TDBSettings s = db->Settings();
  s.Hostname = "127.0.0.1";
  s.Port = test::SilentListenerPort();  // the open hangs for connect_timeout
  s.ConnectTimeout = 3;
  const auto p = std::make_shared<TPgConnectionPool>(s, 2, 300ms, true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(p->Borrow(), TPgPoolTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(p->Stats().TimedOut, 1u);
}

// Without reuse the same bound holds: a new session per DAO, never more than max_sessions at once.
TEST_F(PgPoolThreads, SessionsWithoutReuseStayUnderMaxSessions) {
  constexpr int kThreads = 6, kRounds = 5;
  const auto p = std::make_shared<TPgConnectionPool>(db->Settings(), 2, 30s, false);
  std::atomic<int> worstOpen{0}, served{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          TPgQuery q(p->Acquire(db->Settings()));
          q.Open("select pg_sleep(0.01)");
          ++served;
          const int open = static_cast<int>(p->Stats().Open);
          int seen = worstOpen.load();
          while (open > seen && !worstOpen.compare_exchange_weak(seen, open)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(served.load(), kThreads * kRounds);
  EXPECT_LE(worstOpen.load(), 2);
  EXPECT_EQ(p->Stats().Opened, static_cast<std::size_t>(kThreads * kRounds));  // none kept for reuse
  EXPECT_EQ(p->Stats().Open, 0u);
  EXPECT_EQ(db->WaitForConnections(0), 0);
}

}  // namespace
}  // namespace webapi
