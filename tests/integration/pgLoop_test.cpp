// Statements run from fibers on an event loop: they wait without holding the loop, and every limit of the
// blocking path holds for them too.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_fixture.hpp"
#include "webapi.db.pool.hpp"
#include "webapi.db.query.hpp"
#include "webapi.ds.requestWatch.hpp"
#include "webapi.loop.fiber.hpp"

namespace webapi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the bodies as fibers on one loop thread and returns once every one has ended.
void runOnOneLoop(const std::vector<std::function<void()>>& bodies) {
  boost::asio::io_context ioc(1);
  // All fibers are queued before the loop starts, because run returns as soon as it has no work
  // left.
  for (const auto& body : bodies) loop::Spawn(ioc, body);
  // The join keeps the caller here until the loop has ended. That is why the bodies may capture
  // the caller's locals by reference, and why the results can be read afterwards without a lock.
  std::thread([&ioc] { ioc.run(); }).join();
}

// A connected loopback TCP pair: the server's end as the request's socket, the client's to hang up with.
struct TTcpPair {
  // The port is left at 0 so that the kernel picks a free one, and getsockname then tells which.
  // Listening comes before connecting: the backlog completes the connect before accept is called,
  // so one thread can play both ends.
  TTcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~TTcpPair() {
    ::close(server);
    if (client >= 0) ::close(client);
  }
  int server = -1, client = -1;
};

// Every test gets a database of its own, so the counts of running statements and connections
// cannot include another test's.
class PgLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<test::TPgTestDatabase>();
  }
  void TearDown() override {
    // The pointer is still null if SetUp ended before creating the database.
    if (db) db->WaitForConnections(0);
  }
  // Counts the statements active on this test's database. The counting session leaves itself out
  // by its pid, as it would otherwise always find one.
  int running() const {
    return std::stoi(db->AdminScalar("select count(*) from pg_stat_activity where datname = '" + db->Name() +
                                     "' and state = 'active' and pid <> pg_backend_pid()"));
  }
  std::unique_ptr<test::TPgTestDatabase> db;
};

TEST_F(PgLoop, AStatementWaitingOnAFiberHoldsNoOtherFiberOfItsLoop) {
  const TDBSettings settings = db->Settings();
  // The same two fibers run against each way of getting a session, since waiting without blocking
  // must not depend on the connector.
  const struct {
    const char* name;
    std::shared_ptr<const TPgConnector> connector;
  } cases[] = {{"a new session per DAO", NewConnectionPerDao()},
               {"a pool, prepared statements", std::make_shared<TPgConnectionPool>(settings, 4, 5s, true)},
               {"max_sessions without reuse", std::make_shared<TPgConnectionPool>(settings, 4, 5s, false)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    // Builds a fiber body. The SQL and the name are copied because the parameters are gone once
    // this returns, while order, settings and c outlive the loop's run.
    const auto statement = [&](const std::string& sql, const std::string& name) {
      return [&, sql, name] {
        try {
          for (int round = 0; round < 2; ++round) {  // the second run of a pooled session's is prepared
            // The query lives for one round only, so its session goes back to the connector before
            // the next Acquire.
            TPgQuery q(c.connector->Acquire(settings));
            q.Open(sql);
            EXPECT_EQ(q.AsString(0), name);
          }
          // No lock is needed, as all fibers run on the single loop thread.
          order.push_back(name);
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      };
    };
    runOnOneLoop(
        {statement("select 'slow' from pg_sleep(0.3)", "slow"), statement("select 'quick'", "quick")});
    // The slow fiber is spawned first and sleeps twice for 0.3 s. If its wait held the loop, it
    // would finish first and the order would be reversed.
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "slow"}));
  }
}

TEST_F(PgLoop, ATimeOutOrAClientGoneCancelsOnlyItsOwnStatement) {
  TDBSettings settings = db->Settings();
  // With no time-out of their own, the other two statements can be ended only by a hang-up or by a
  // cancel that hits the wrong session.
  settings.StatementTimeoutMs = 0;
  TDBSettings timed = settings;
  timed.StatementTimeoutMs = 300;
  const auto pool = std::make_shared<TPgConnectionPool>(settings, 4, 5s, true);
  int peers[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, peers), 0);
  struct TOutcome {
    bool cancelled = false, clientLeft = false, answered = false;
  } timedOut, left, bystander;
  // The settings and the outcome are captured by reference, so they must be locals of the test
  // that outlive the loop. The socket and the SQL are copied.
  const auto run = [&](const TDBSettings& s, int peer, const char* sql, TOutcome& out) {
    return [&, peer, sql] {
      // A peer of -1 means there is no client to watch. The scope stays open while its fiber waits
      // and the others run on the same thread, so each watch has to remain tied to its own fiber.
      const TRequestWatch watch{peer};
      const TRequestWatchScope scope(&watch);
      try {
        TPgQuery q(pool->Acquire(s));
        q.Open(sql);
        out.answered = true;
      } catch (const TPgCancelled& e) {
        out.cancelled = true;
        out.clientLeft = e.ClientLeft();
      }
    };
  };
  // The hang-up comes from a separate thread at 300 ms, about when the timed statement expires, so
  // both cancels fall close together.
  std::jthread client([&peers] {
    std::this_thread::sleep_for(300ms);
    ::close(peers[1]);
  });
  const auto started = Clock::now();
  // The bystander's 1.2 s outlast both cancels at about 0.3 s, so it would be hit if either went
  // to the wrong session. The 30 s sleeps are far beyond the 10 s bound, so ending in time proves
  // they were cut short.
  runOnOneLoop({run(timed, -1, "select pg_sleep(30)", timedOut),
                run(settings, peers[0], "select pg_sleep(30)", left),
                run(settings, -1, "select pg_sleep(1.2)", bystander)});
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(timedOut.cancelled);
  EXPECT_FALSE(timedOut.clientLeft);
  EXPECT_TRUE(left.cancelled);
  EXPECT_TRUE(left.clientLeft);
  EXPECT_TRUE(bystander.answered);
  EXPECT_EQ(running(), 0);
  EXPECT_GE(pool->Stats().Discarded, 2u);  // the cancelled sessions are not lent again
  ::close(peers[0]);
}

// Statements sent together in one round trip: each answers in order, a failure aborts only those after it,
// a time-out cancels all of them and the session is never lent again; one sent ahead answers the next
// Execute of exactly it, and nothing else.
TEST_F(PgLoop, StatementsSentTogetherAnswerInOrderAndFailOrTimeOutAsOne) {
  TDBSettings settings = db->Settings();
  settings.StatementTimeoutMs = 300;
  const auto pool = std::make_shared<TPgConnectionPool>(settings, 2, 5s, true);
  using TCall = TPgConnection::TPgCall;
  // Turns an outcome into one comparable string: the first column of its rows joined by commas, or
  // "failed " and the SQLSTATE. Rethrowing is the way to reach the error held in the exception
  // pointer.
  const auto text = [](const TPgConnection::TOutcome& o) {
    if (o.Failure) try {
        std::rethrow_exception(o.Failure);
      } catch (const TPgError& e) {
        return "failed " + e.SqlState();
      }
    std::string rows;
    for (int r = 0; r < o.Result->RowCount(); ++r) {
      if (r > 0) rows += ',';
      rows += o.Result->Text(r, 0);
    }
    return rows;
  };
  std::vector<std::string> seen;
  bool timedOut = false;
  // Starts at 0, which is also the expected result. The check of seen below is what shows that the
  // fiber got past the first steps.
  std::uint64_t executedAhead = 0;
  runOnOneLoop({[&] {
    try {
      for (int round = 0; round < 2; ++round) {  // the second round on the session's prepared statements
        const auto conn = pool->Acquire(settings);
        // Row by row just before: that mode must not reach the statements sent together.
        conn->ExecuteEach("select generate_series(1, 3)", {}, [](const TPgResult&) {});
        // The first statement returns two rows, giving "one,one", and the others give "two" and
        // "3!". Both rounds must yield the same three strings.
        const auto outcomes =
            conn->ExecuteTogether({TCall{"select $1::text from generate_series(1, 2)", {{"one"}}},
                                   TCall{"select 'two'", {}}, TCall{"select $1::text || '!'", {{"3"}}}});
        for (const auto& o : outcomes) seen.push_back(text(o));
      }
      {
        const auto conn = pool->Acquire(settings);
        // The division by zero fails with 22012. The statement after it never ran and has no code
        // of its own, so it reads as "failed " with nothing behind it.
        const auto outcomes = conn->ExecuteTogether({TCall{"select 1/0", {}}, TCall{"select 'after'", {}}});
        for (const auto& o : outcomes) seen.push_back(text(o));
      }
      {
        const auto conn = pool->Acquire(settings);
        const TCall ahead{"select $1::text || ' ahead'", {{"sent"}}};
        EXPECT_EQ(conn->ExecuteSendingAhead("select 'first'", {}, ahead).Text(0, 0), "first");
        // The pool times each statement it sends, so an unchanged count across the next Execute
        // shows that the answer was already waiting.
        const auto before = pool->Timings().StatementSeconds.Count();
        EXPECT_EQ(conn->Execute(ahead.Text, ahead.Values).Text(0, 0), "sent ahead");
        executedAhead = pool->Timings().StatementSeconds.Count() - before;  // nothing was sent for it
        // Taken once: the same statement again runs anew, as does one after another statement came between.
        EXPECT_EQ(conn->Execute(ahead.Text, ahead.Values).Text(0, 0), "sent ahead");
        // Sent ahead with "sent" but asked for with "other": the text matches and the values do
        // not, so the waiting answer must be dropped and the statement run for "other".
        conn->ExecuteSendingAhead("select 'first'", {}, ahead);
        EXPECT_EQ(conn->Execute(ahead.Text, {{"other"}}).Text(0, 0), "other ahead");
      }
      const auto conn = pool->Acquire(settings);
      // Unlike the division by zero, which is reported in its own outcome, a time-out throws out
      // of the whole call. The 300 ms limit ends the sleep, and ClientLeft is false because no
      // client is involved.
      conn->ExecuteTogether({TCall{"select pg_sleep(30)", {}}, TCall{"select 1", {}}});
    } catch (const TPgCancelled& e) {
      timedOut = !e.ClientLeft();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }});
  EXPECT_EQ(seen, (std::vector<std::string>{"one,one", "two", "3!", "one,one", "two", "3!", "failed 22012",
                                            "failed "}));
  EXPECT_EQ(executedAhead, 0u);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(running(), 0);
  EXPECT_GE(pool->Stats().Discarded, 2u);  // the failed and the cancelled session
  EXPECT_GE(pool->Stats().Reused, 1u);
}

TEST_F(PgLoop, AHalfClosedClientsStatementRunsUnlessItRunsLongOrTheCancelIsOff) {
  // A half-closed socket alone does not end a statement. At 0.4 s it is answered, at 30 s it is
  // cancelled, and with CancelOnHangup off 1.6 s runs to its end.
  const struct {
    const char* name;
    const char* sql;
    bool cancelOnHangup;
    bool answered;
  } cases[] = {{"short statement", "select pg_sleep(0.4)", true, true},
               {"long statement", "select pg_sleep(30)", true, false},
               {"long statement, cancel off", "select pg_sleep(1.6)", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDBSettings s = db->Settings();
    s.CancelOnHangup = c.cancelOnHangup;
    TTcpPair pair;
    // After this the server's end reads end-of-file although the client can still receive, so
    // end-of-file alone does not tell a client that left from one that is waiting for its answer.
    ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);  // the request sent, the client's side shut (nc -N)
    bool answered = false, clientLeft = false;
    const auto started = Clock::now();
    runOnOneLoop({[&] {
      const TRequestWatch watch{pair.server};
      const TRequestWatchScope scope(&watch);
      try {
        TPgQuery q(NewConnectionPerDao()->Acquire(s));
        q.Open(c.sql);
        answered = true;
      } catch (const TPgCancelled& e) {
        clientLeft = e.ClientLeft();
      }
    }});
    EXPECT_EQ(answered, c.answered);
    // Each case ends in exactly one of two ways: answered, or cancelled because the client left.
    EXPECT_EQ(clientLeft, !c.answered);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(running(), 0);
  }
}

TEST_F(PgLoop, ASessionLostMidStatementFailsItsRequestAloneAndIsNotLentAgain) {
  const TDBSettings settings = db->Settings();
  const auto pool = std::make_shared<TPgConnectionPool>(settings, 4, 5s, true);
  // Shared by the fibers without a lock, as they run on one thread. The first fiber must fill it
  // before the third uses it.
  std::string victimPid;
  bool victimFailed = false, bystanderAnswered = false, nextAnswered = false;
  runOnOneLoop({[&] {
                  try {
                    TPgQuery q(pool->Acquire(settings));
                    q.Open("select pg_backend_pid()");
                    victimPid = q.AsString(0);
                    // This sleep is what the terminated backend interrupts. The fiber expects a
                    // connection error here, not a cancel.
                    q.Open("select pg_sleep(30)");
                  } catch (const TPgConnectionError&) {
                    victimFailed = true;
                  }
                },
                [&] {
                  TPgQuery q(pool->Acquire(settings));
                  q.Open("select pg_sleep(0.5)");
                  bystanderAnswered = true;
                },
                [&] {
                  // The 200 ms let the victim store its pid and start its long statement. The
                  // blocking Admin call then goes to another thread, because on the loop it would
                  // stall the other fibers.
                  loop::SleepUntil(Clock::now() + 200ms);
                  // The server ends the victim's backend as a restart would.
                  loop::Offload(loop::TWork::Blocking,
                                [&] { db->Admin("select pg_terminate_backend(" + victimPid + ")"); });
                  // By now the victim has had time to notice the loss and give its session up. Any
                  // session but the lost one will do, whether new or reused from the bystander.
                  loop::SleepUntil(Clock::now() + 500ms);
                  TPgQuery q(pool->Acquire(settings));
                  q.Open("select pg_backend_pid()");
                  nextAnswered = q.AsString(0) != victimPid;
                }});
  EXPECT_TRUE(victimFailed);
  EXPECT_TRUE(bystanderAnswered);
  EXPECT_TRUE(nextAnswered);
  EXPECT_GE(pool->Stats().Discarded, 1u);
}

TEST_F(PgLoop, ASilentServerFailsTheConnectAfterItsTimeOutWhileTheLoopServesOn) {
  TDBSettings s = db->Settings();
  s.Hostname = "127.0.0.1";
  s.Port = test::SilentListenerPort();
  s.ConnectTimeout = 2;
  bool failed = false;
  Clock::duration took{};
  // Both end times come from the same steady clock, so the two fibers can be compared directly.
  Clock::time_point connectEnded, ticksEnded;
  runOnOneLoop({[&] {
                  const auto started = Clock::now();
                  try {
                    OpenPgSession(s);
                  } catch (const TPgConnectionError&) {
                    failed = true;
                  }
                  connectEnded = Clock::now();
                  took = connectEnded - started;
                },
                [&] {
                  // Ten sleeps of 50 ms take about half a second, well short of the 2 s connect
                  // time-out. If the connect held the loop, they could only end after it.
                  for (int i = 0; i < 10; ++i) loop::SleepUntil(Clock::now() + 50ms);
                  ticksEnded = Clock::now();
                }});
  EXPECT_TRUE(failed);
  // The lower bound shows that the connect really waited and was not refused at once. It sits
  // below the 2 s setting to leave some slack.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  EXPECT_LT(ticksEnded, connectEnded);  // the loop served the other fiber while the connect waited
}

}  // namespace
}  // namespace webapi
