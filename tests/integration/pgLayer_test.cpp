// The database layer against the real server: binding, reading, errors, and when it connects.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/pg_fixture.hpp"
#include "webapi.db.query.hpp"
#include "webapi.health.hpp"

namespace webapi {
namespace {

using test::TPgTestDatabase;

// One database serves the whole suite, while the tests open their own connections. A test that
// counts connections must therefore first wait for those of earlier tests to end.
class PgLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>(false);
  }
  static void TearDownTestSuite() { db.reset(); }
  // This guard runs for each test, whereas SetUpTestSuite runs once for the suite.
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  // Each call makes a separate connection object. No session exists until a query on it runs its
  // first statement, so a test may call this without touching the server.
  static std::shared_ptr<TPgConnection> connect() { return std::make_shared<TPgConnection>(db->Settings()); }

  static std::unique_ptr<TPgTestDatabase> db;
};
std::unique_ptr<TPgTestDatabase> PgLayer::db;

TEST_F(PgLayer, BindsValuesByNameAndReadsThemBack) {
  TPgQuery q(connect());
  // The value holds a quote, a dollar-quote mark, text shaped like a parameter, a backslash and
  // non-ASCII letters. It comes back unchanged only if it is neither pasted into the SQL nor
  // scanned again for names.
  const std::string tricky = "it's \"quoted\" $$ :api_key __FTP__ \\ ção";
  // Parameter T must match :t whatever its case, the name in $$:t$$ must stay literal text, and
  // :t::text must be read as a parameter followed by a cast. The unset TDateTime has to arrive as
  // null. Array subscripts start at 1 in SQL, so [2] is the tricky element and [3] the empty one.
  q.Open(
      "select :t as t, :t || :u as tu, :d as d, :none as none, $$:t$$ as lit, :t::text as cast_t, "
      "cardinality(:arr::text[]) as n, (:arr::text[])[2] as second, (:arr::text[])[3] as third",
      {{"T", tricky},
       {"u", std::string("")},
       {"d", TDateTime::FromParts(2022, 3, 10, 15, 4, 5, 678)},
       {"none", TDateTime()},
       {"arr", std::vector<std::string>{"a", tricky, "", "NULL"}}});
  ASSERT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(q.AsString("t"), tricky);
  // The empty string must be bound as a value, since joining a null would make the whole
  // expression null.
  EXPECT_EQ(q.AsString("tu"), tricky);
  EXPECT_EQ(q.AsDateTime("d"), TDateTime::FromParts(2022, 3, 10, 15, 4, 5, 678));
  EXPECT_TRUE(q.IsNull("none"));
  EXPECT_EQ(q.AsString("lit"), ":t");
  EXPECT_EQ(q.AsString("cast_t"), tricky);
  EXPECT_EQ(q.AsInteger("n"), 4);
  EXPECT_EQ(q.AsString("second"), tricky);
  // AsString gives "" for a null too, so only IsNull proves that the empty array element stayed an
  // empty string.
  EXPECT_FALSE(q.IsNull("third"));
  EXPECT_EQ(q.AsString("third"), "");
}

TEST_F(PgLayer, ReadsRowsInOrderWithTheNullRules) {
  TPgQuery q(connect());
  q.Open(
      "select * from (values (1, 'a', 1.5, '2021-12-31 23:59:59.9996'::timestamp), "
      "(2, null, null, null)) v(i, s, f, ts) order by i");
  ASSERT_EQ(q.RecordCount(), 2);
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(q.AsInteger(0), 1);
  // Column names are found without regard to case: the column is s.
  EXPECT_EQ(q.AsString("S"), "a");
  EXPECT_EQ(q.AsFloat("f"), 1.5);
  // To the millisecond, 59.9996 seconds becomes 60.000, and the carry runs through minute, hour,
  // day and year.
  EXPECT_EQ(q.AsDateTime("ts"), TDateTime::FromParts(2022, 1, 1));  // rounded across midnight
  q.Next();
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.AsInteger(0), 2);
  EXPECT_EQ(q.AsString("s"), "");
  EXPECT_EQ(q.AsFloat("f"), 0);
  EXPECT_FALSE(q.AsDateTime("ts").IsSet());
  // The typed readers turn a null into "", 0 or an unset time. Value keeps the difference, giving
  // no value for a null.
  EXPECT_FALSE(q.Value("s").has_value());
  q.Next();
  EXPECT_TRUE(q.Eof());

  // Any field of an empty answer reads as empty text or 0; a column that is not there raises.
  q.Open("select 'x' as s, 7 as n where false");
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.AsString("s"), "");
  EXPECT_EQ(q.AsFloat("n"), 0);
  EXPECT_THROW(q.AsString("missing"), TPgError);
  // Indexes start at 0 and this answer has columns 0 and 1, so 2 is out of range. The columns stay
  // known even without a row, which is how a wrong name or index still raises.
  EXPECT_THROW(q.AsInteger(2), TPgError);
  q.Open("select 'abc' as s");
  // The lenient reading is for null and for empty answers only. Text that is present but does not
  // parse raises instead of turning into 0 or an unset time.
  EXPECT_THROW(q.AsFloat("s"), TPgError);
  EXPECT_THROW(q.AsDateTime("s"), TPgError);
}

TEST_F(PgLayer, ReportsTheServersErrors) {
  TPgQuery q(connect());
  // Returns the error's SQLSTATE, or "no error" if the statement succeeds. The two must stay
  // distinct, because an empty state is itself an expected result: it marks an error raised
  // without a code from the server.
  const auto sqlState = [&](const std::string& sql, const TPgParams& params = {}) {
    try {
      q.Open(sql, params);
    } catch (const TPgError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      return e.SqlState();
    }
    return std::string("no error");
  };
  // These are PostgreSQL's codes for a syntax error, an undefined table, a division by zero and
  // text that is invalid for its type.
  EXPECT_EQ(sqlState("selec 1"), "42601");
  EXPECT_EQ(sqlState("select * from no_such_table"), "42P01");
  EXPECT_EQ(sqlState("select 1/0"), "22012");
  EXPECT_EQ(sqlState("select :a::integer", {{"a", std::string("x")}}), "22P02");
  // Mismatched parameters are refused before anything reaches the server.
  EXPECT_EQ(sqlState("select :a"), "");
  EXPECT_EQ(sqlState("select 1", {{"a", std::string("x")}}), "");
  // As names ignore case, a and A are the same parameter given twice.
  EXPECT_EQ(sqlState("select :a", {{"a", std::string("x")}, {"A", std::string("y")}}), "");
  // A NUL would cut the value short on the wire and match something else.
  EXPECT_EQ(sqlState("select :a", {{"a", std::string("S1\0x", 4)}}), "22021");
  try {
    q.Open("select * from no_such_table");
    FAIL();
  } catch (const TPgError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
  // After errors the connection still serves.
  q.Open("select 1 as one");
  EXPECT_EQ(q.AsInteger("one"), 1);
}

TEST_F(PgLayer, ReadsUtf8AndIsoTimestampsWhateverTheDatabaseDefaultsTo) {
  // PostgreSQL accepts an encoding other than the template's only when copying template0, and the
  // C locale goes with any encoding.
  const TPgTestDatabase latin1(false, "encoding 'LATIN1' lc_collate 'C' lc_ctype 'C' template template0");
  // A setting made on the database applies to sessions started afterwards, so this has to come
  // before the query connects.
  latin1.Admin("alter database " + latin1.Name() + " set datestyle to 'SQL, DMY'");
  TPgQuery q(std::make_shared<TPgConnection>(latin1.Settings()));
  const std::string text = "ação às 5";
  const TDateTime moment = TDateTime::FromParts(2022, 3, 10, 15, 4, 5, 678);
  q.Open(
      "select chr(231) as c, :t as t, length(:t) as n, :d as d, '2022-03-10 15:04:05.678'::timestamp as lit",
      {{"t", text}, {"d", moment}});
  EXPECT_EQ(q.AsString("c"), "ç");
  EXPECT_EQ(q.AsString("t"), text);
  // The text has 9 characters but 12 bytes in UTF-8, as ç, ã and à take two each. A session that
  // took the bytes for LATIN1 would count 12.
  EXPECT_EQ(q.AsInteger("n"), 9);  // characters, not bytes
  EXPECT_EQ(q.AsDateTime("d"), moment);
  EXPECT_EQ(q.AsDateTime("lit"), moment);
}

TEST_F(PgLayer, ConnectsAtTheFirstStatementAndDisconnectsWhenReleased) {
  // The server may list a closed session for a moment, so the count has to settle at 0 before the
  // exact counts below mean anything.
  ASSERT_EQ(db->WaitForConnections(0), 0);
  auto conn = connect();
  TPgQuery q(conn);
  EXPECT_FALSE(conn->Connected());
  EXPECT_EQ(db->Connections(), 0);
  q.Open("select 1");
  EXPECT_TRUE(conn->Connected());
  EXPECT_EQ(db->Connections(), 1);
  q.Open("select 2");  // the same connection again
  EXPECT_EQ(db->Connections(), 1);
  // This drops only the test's own reference. The query still shares the connection, and it is
  // replacing the query that releases the last one and closes the session.
  conn.reset();
  q = TPgQuery(nullptr);
  EXPECT_EQ(db->WaitForConnections(0), 0);
}

TEST_F(PgLayer, ReconnectsAfterTheServerDroppedTheConnection) {
  auto conn = connect();
  TPgQuery q(conn);
  q.Open("select pg_backend_pid() as pid");
  const std::string pid = q.AsString("pid");
  db->Admin("select pg_terminate_backend(" + pid + ")");
  // The statement that finds the session dead raises and is not silently sent again. The next one
  // opens a new session, which the different pid proves.
  EXPECT_THROW(q.Open("select 1"), TPgConnectionError);
  q.Open("select pg_backend_pid() as pid");
  EXPECT_NE(q.AsString("pid"), pid);
}

TEST_F(PgLayer, ConnectionFailuresRaiseAndAreRetried) {
  TPgQuery refused(std::make_shared<TPgConnection>(test::UnreachableDatabase()));
  EXPECT_THROW(refused.Open("select 1"), TPgConnectionError);
  // The second attempt must fail in the same way, since a failed connect leaves the query usable.
  EXPECT_THROW(refused.Open("select 1"), TPgConnectionError);

  // The database name is a name, never parsed as a connection string.
  TDBSettings settings = db->Settings();
  // Parsed as a connection string this would reach the live database and succeed. Taken as a name
  // it matches no database, hence the expected "does not exist".
  settings.Database = "dbname=" + db->Name() + " user=" + settings.Username;
  TPgQuery odd(std::make_shared<TPgConnection>(settings));
  try {
    odd.Open("select 1");
    FAIL() << "connected to " << settings.Database;
  } catch (const TPgConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
}

TEST_F(PgLayer, HostListsSessionKindAndTlsModeReachLibpq) {
  const TDBSettings live = db->Settings();
  const std::string dead = std::to_string(test::UnreachableDatabase().Port);
  const std::string port = std::to_string(live.Port);
  // Hosts and ports are comma-separated lists paired by position, so "dead,live" with the same
  // host twice tries the dead port first. With empty ports the single Port of the live settings
  // applies.
  const struct {
    const char* what;
    std::string hosts, ports, attrs, sslmode;
    const char* error;  // nullptr: connects, to the live server
  } cases[] = {
      {"a dead host first, then the live one", live.Hostname + "," + live.Hostname, dead + "," + port, "", "",
       nullptr},
      {"the primary wanted: the dead host is skipped", live.Hostname + "," + live.Hostname, dead + "," + port,
       "read-write", "", nullptr},
      {"a standby preferred, the primary taken when none answers", live.Hostname + "," + live.Hostname,
       dead + "," + port, "prefer-standby", "", nullptr},
      {"only a standby will do", live.Hostname, "", "standby", "", "standby"},
      {"every host dead", live.Hostname + "," + live.Hostname, dead + "," + dead, "", "",
       "Connection refused"},
      {"TLS off", live.Hostname, "", "", "disable", nullptr},
      {"TLS required of a server without it", live.Hostname, "", "", "require", "SSL"},
  };
  for (const auto& c : cases) {
    TDBSettings settings = live;
    settings.Hostname = c.hosts;
    settings.Ports = c.ports;
    settings.TargetSessionAttrs = c.attrs;
    settings.SslMode = c.sslmode;
    TPgQuery q(std::make_shared<TPgConnection>(settings));
    if (c.error == nullptr) {
      // The port is asked of the server itself, which shows which entry of the list was really
      // reached.
      q.Open("select inet_server_port() as port");
      EXPECT_EQ(q.AsString("port"), port) << c.what;
      // ProbeDatabase reports success as an empty string and a failure as text, and must agree
      // with the query for the same settings.
      EXPECT_EQ(ProbeDatabase(settings, std::chrono::seconds(2)), "") << c.what;
    } else {
      try {
        q.Open("select 1");
        ADD_FAILURE() << c.what << ": connected";
      } catch (const TPgConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
      }
      EXPECT_NE(ProbeDatabase(settings, std::chrono::seconds(2)), "") << c.what;
    }
  }
}

}  // namespace
}  // namespace webapi

namespace webapi {
namespace {

// Rows handed over one at a time are the rows Open reads; a failure half-way (the server's, the receiver's,
// a terminated backend) reaches the caller after the rows before it, and the next statement runs on a clean
// session.
TEST_F(PgLayer, RowsOneAtATimeAreTheRowsOfOpenAndAFailureHalfWayLeavesNoSessionBehind) {
  // Every third row has a null s. With "~" standing for null, row 3 becomes "3~" and row 4 becomes
  // "4r4", so a null cannot pass for an empty string.
  const std::string sql =
      "select i, case when i % 3 = 0 then null else 'r' || i end as s from generate_series(1, :n::int) i "
      "order by i";
  auto conn = connect();
  // Both queries share one connection. The rows of all must outlast the statement that each runs
  // on it, since they are compared afterwards.
  TPgQuery all(conn), each(conn);
  all.Open(sql, {{"n", std::string("2000")}});
  std::vector<std::string> rows;
  each.OpenEach(sql, {{"n", std::string("2000")}}, [&] {
    EXPECT_EQ(each.RecordCount(), 1);
    rows.push_back(each.AsString("i") + (each.IsNull("s") ? "~" : each.AsString("s")));
  });
  ASSERT_EQ(rows.size(), 2000u);
  for (int i = 0; !all.Eof(); all.Next(), ++i)
    EXPECT_EQ(rows[i], all.AsString("i") + (all.IsNull("s") ? "~" : all.AsString("s")));

  // The backend's pid identifies the session: the same pid before and after a case means the
  // session was kept.
  const auto pidOf = [&] {
    TPgQuery q(conn);
    q.Open("select pg_backend_pid() as pid");
    return q.AsString("pid");
  };
  // In the first case the divisor reaches 0 at i = 10, so exactly 9 rows arrive before the error.
  // The other two have far more rows than are read, so the failure at the fifth row comes while
  // the statement is still sending.
  const struct {
    const char* name;
    std::string sql;
    bool receiverThrows;
    bool terminate;
  } cases[] = {
      {"the server fails", "select 10 / (10 - i) as i from generate_series(1, 20) i", false, false},
      {"the receiver gives up", "select i from generate_series(1, 1000000) i", true, false},
      {"the backend is terminated", "select i, pg_sleep(0.001) from generate_series(1, 100000) i", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = pidOf();
    int seen = 0;
    TPgQuery q(conn);
    EXPECT_ANY_THROW(q.OpenEach(c.sql, {}, [&] {
      // The increment has to stay the first operand so that it runs for every row. Behind
      // c.terminate it would be skipped in the other cases and seen would stay 0.
      if (++seen == 5 && c.terminate) db->Admin("select pg_terminate_backend(" + pid + ")");
      if (seen == 5 && c.receiverThrows) throw std::runtime_error("the client left");
    }));
    // Every row before the failure arrived (a terminated backend may have sent a few more).
    if (c.terminate)
      EXPECT_GE(seen, 5);
    else
      EXPECT_EQ(seen, c.receiverThrows ? 5 : 9);
    // The session that was given up is gone; the next statement runs.
    EXPECT_EQ(pidOf() == pid, !c.receiverThrows && !c.terminate);
  }
}

}  // namespace
}  // namespace webapi
