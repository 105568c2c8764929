// Deadlines on the database against the real server: a statement that outruns its time-out, or whose client
// hangs up, is cancelled on the server and leaves nothing running; a server that never answers the login
// fails after connect_timeout; and a request's lookups share one session, so max_sessions 1 serves them all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/pg_fixture.hpp"
#include "webapi.api.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.db.query.hpp"
#include "webapi.ds.requestWatch.hpp"
#include "webapi.service.api.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TPgTestDatabase;

class PgLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
  }
  void TearDown() override {
    if (db) db->WaitForConnections(0);
  }
  // Statements still running on this database, other than the count itself.
  int running() const {
    return std::stoi(db->AdminScalar("select count(*) from pg_stat_activity where datname = '" + db->Name() +
                                     "' and state = 'active' and pid <> pg_backend_pid()"));
  }
  std::unique_ptr<TPgTestDatabase> db;
};

TEST_F(PgLimits, AStatementIsCancelledAtItsTimeOutOrWhenItsClientLeaves) {
  TDBSettings settings = db->Settings();
  settings.StatementTimeoutMs = 300;
  int peers[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peers), 0);
  const struct {
    const char* name;
    bool clientLeaves;
  } cases[] = {{"time-out", false}, {"client leaves", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDBSettings s = settings;
    if (c.clientLeaves) s.StatementTimeoutMs = 0;  // only the hang-up can end it
    const auto connection = std::make_shared<TPgConnection>(s);
    TPgQuery q(connection);
    {
      const TRequestWatch watch{c.clientLeaves ? peers[0] : -1};
      const TRequestWatchScope scope(&watch);
      std::jthread client;
      if (c.clientLeaves)
        client = std::jthread([&peers] {
          std::this_thread::sleep_for(300ms);
          ::close(peers[1]);
        });
      const auto started = Clock::now();
      try {
        q.Open("select pg_sleep(30)");
        FAIL() << "the statement ran to its end";
      } catch (const TPgCancelled& e) {
        EXPECT_EQ(e.ClientLeft(), c.clientLeaves);
      }
      EXPECT_LT(Clock::now() - started, 5s);
      EXPECT_EQ(running(), 0);  // cancelled on the server, not just abandoned
      // Nothing more is sent for a client that left.
      if (c.clientLeaves) {
        EXPECT_THROW(q.Open("select 1"), TPgCancelled);
      }
    }
    // The connection serves the next request's statement (on a new session).
    q.Open("select 2");
    EXPECT_EQ(q.AsInteger(0), 2);
  }
  ::close(peers[0]);
}

TEST_F(PgLimits, AServerThatNeverAnswersTheLoginFailsAfterConnectTimeout) {
  TDBSettings s = db->Settings();
  s.Hostname = "127.0.0.1";
  s.Port = test::SilentListenerPort();
  s.ConnectTimeout = 2;  // libpq's smallest
  const auto started = Clock::now();
  EXPECT_THROW(OpenPgSession(s), TPgConnectionError);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
}

TEST_F(PgLimits, OneSessionServesEveryLookupOfARequest) {
  db->Exec(R"sql(
insert into ttimezone values (1, -3);
insert into tusuario values (1, 'alice', 1);
insert into tapiintegra values (1, 1, 'alicekey');
)sql");
  TApiSettings settings = db->ApiSettings();
  settings.Database.MaxSessions = 1;
  settings.Database.PoolWaitMs = 50;
  const auto apiOwner = NewServiceAPI(settings).Api;
  const TAPI& api = *apiOwner;
  for (const char* target : {"/api/v1/alice/alicekey/summary?today", "/api/v1/alice/alicekey/overallactive",
                             "/api/v1/alice/alicekey/totalpulses?lasthour"}) {
    THttpRequest request;
    request.Command = "GET";
    AnalyseRawRequest(target, "", request);
    THttpResponse response;
    api.Run(request, response);
    EXPECT_EQ(response.ResponseNo, 200) << target;
  }
}

}  // namespace
}  // namespace webapi
