// Consolidated series, activity and pulse statistics on a real PostgreSQL.
#include <gtest/gtest.h>

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "support/pg_fixture.hpp"
#include "support/print.hpp"
#include "webapi.dao.pgDaoFactory.hpp"

namespace webapi {
namespace {

using test::TPgTestDatabase;
using TStrings = std::vector<std::string>;

// Alice's integration sees S100, S200 and s300; bob's sees S500. Series rows lie in March 2022; the
// statistics rows (serials S1, S2, S3, S7, s4) lie around the server's own today.
const char* const kFixture = R"sql(
insert into tusuario (tusuario_id, tusuario_key) values (1, 'alice'), (2, 'bob');
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'alicekey'), (2, 2, 'bobkey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values
  (1, 'S100', 'Lathe 100'), (2, 'S200', null), (3, 's300', 'Mill 300'), (5, 'S500', 'Bob lathe');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1), (1, 2), (1, 3), (2, 5);
insert into ttagmtconnect values ('10', 'Execution', '', ''), ('9', 'Mode', '', ''), ('2', null, null, null),
  ('97', 'PartCount', '', ''), ('99', 'Availability', '', '');

-- One period row per (table, serial, start), one tag row per tag, one value row per value.
create function put(tbl text, serial text, start timestamp, tag text, val text, secs bigint) returns void
language plpgsql as $$
declare
  pid bigint;
  tid bigint;
begin
  execute format('select id from %I where sensorid = $1 and data = $2', tbl) into pid using serial, start;
  if pid is null then
    execute format('insert into %I (sensorid, data) values ($1, $2) returning id', tbl) into pid using serial, start;
  end if;
  execute format('select id from %I where %I = $1 and tagmtconnectid = $2', tbl || 'tag', tbl || 'id')
    into tid using pid, tag;
  if tid is null then
    execute format('insert into %I (%I, tagmtconnectid) values ($1, $2) returning id', tbl || 'tag', tbl || 'id')
      into tid using pid, tag;
  end if;
  execute format('insert into %I (%I, valor, tempo) values ($1, $2, $3)', tbl || 'valor', tbl || 'tagid')
    using tid, val, secs;
end
$$;

select put('consolidadohora', 'S100', '2022-03-10 09:00', '9', 'MANUAL', 3600);
select put('consolidadohora', 'S100', '2022-03-10 10:00', '10', 'ACTIVE', 1800);
select put('consolidadohora', 'S100', '2022-03-10 10:00', '10', 'STOPPED', 1800);
select put('consolidadohora', 'S100', '2022-03-10 10:00', '9', 'AUTOMATIC', 4294967301);
select put('consolidadohora', 'S100', '2022-03-10 11:00', '9', 'AUTOMATIC', 3600);
select put('consolidadohora', 'S100', '2022-03-10 12:00', '9', 'AUTOMATIC', 3600);
select put('consolidadohora', 'S200', '2022-03-10 10:00', '2', null, null);
select put('consolidadohora', 's300', '2022-03-10 11:00', '10', 'READY', 60);
select put('consolidadohora', 'S500', '2022-03-10 10:00', '9', 'bob', 1);
select put('consolidadodia', 'S100', d, '9', 'AUTOMATIC', 100)
  from generate_series(timestamp '2022-03-09', '2022-03-13', '1 day') d;
select put('consolidadosemana', 'S100', d, '9', 'AUTOMATIC', 100)
  from generate_series(timestamp '2022-02-28', '2022-03-14', '7 days') d;
select put('consolidadomes', 'S100', d, '9', 'AUTOMATIC', 100)
  from generate_series(timestamp '2022-02-01', '2022-04-01', '1 month') d;

-- S1: tag 99 never ACTIVE, and ACTIVE only on another tag.
select put('consolidadohora', 'S1', current_date, '99', 'STOPPED', 3600);
select put('consolidadohora', 'S1', current_date, '98', 'ACTIVE', 3600);
select put('consolidadodia', 'S1', current_date - 1, '99', 'STOPPED', 86400);
-- S2: 7 active hours today, a fully active yesterday, day rows for the weeks before.
select put('consolidadohora', 'S2', current_date + h * interval '1 hour', '99', 'ACTIVE', 3600)
  from generate_series(0, 6) h;
select put('consolidadohora', 'S2', current_date, '99', 'STOPPED', 600);
select put('consolidadodia', 'S2', current_date - n, '99', 'ACTIVE', s)
  from (values (1, 86400), (3, 43200), (8, 21600), (12, 10800), (29, 7200), (40, 3600), (60, 1800)) v(n, s);
-- S3: hour rows within the last 24 hours and the 24 hours before.
select put('consolidadohora', 'S3', date_trunc('hour', localtimestamp) - interval '2 hours', '99', 'ACTIVE', 3600);
select put('consolidadohora', 'S3', date_trunc('hour', localtimestamp) - interval '30 hours', '99', 'ACTIVE', 1800);
select put('consolidadohora', 'S3', date_trunc('hour', localtimestamp) - interval '50 hours', '99', 'ACTIVE', 900);

-- Pulses (tag 97). S2: hour rows on a fixed day for the hour bounds, and rows around today for the sums.
select put('consolidadohora', 'S2', timestamp '2022-03-10 00:00' + h * interval '1 hour', '97', null, h)
  from generate_series(12, 14) h;
select put('consolidadohora', 'S2', '2022-03-10 11:00', '97', null, null);
select put('consolidadohora', 'S2', current_date, '97', null, 5);
select put('consolidadohora', 'S2', current_date + interval '1 hour', '97', null, 7);
select put('consolidadohora', 'S2', current_date - interval '21 hours', '97', null, 100);
select put('consolidadodia', 'S2', current_date - n, '97', null, s)
  from (values (1, 1), (8, 10), (9, 100), (29, 1000), (30, 10000), (59, 100000)) v(n, s);
-- S7: hour rows within the last 25 hours and the 24 hours before.
select put('consolidadohora', 'S7', date_trunc('hour', localtimestamp) - interval '2 hours', '97', null, 20);
select put('consolidadohora', 'S7', date_trunc('hour', localtimestamp) - interval '30 hours', '97', null, 30);
select put('consolidadohora', 'S7', date_trunc('hour', localtimestamp) - interval '60 hours', '97', null, 1000);
-- S8: two days whose pulses add up beyond 32 bits.
select put('consolidadodia', 'S8', current_date - n, '97', null, 2000000000) from generate_series(2, 3) n;
-- s4 has pulses, but its serial does not begin with a capital S.
select put('consolidadohora', 's4', '2022-03-10 12:00', '97', null, 4);
)sql";

TDateTime at(int y, int mo, int d, int h = 0, int mi = 0) {
  return TDateTime::FromParts(y, mo, d, h, mi);
}

// The name is made from the serial and has no counterpart in tequipamento, so a test that finds
// "name of S2" in a result knows it came from the list it passed in and not from the database.
TMachineInfo machine(const std::string& serial) {
  TMachineInfo m;
  m.Serial = serial;
  m.Name = "name of " + serial;
  return m;
}

// One database, filled once from kFixture, serves every test of the suite. The tests only read
// from it, so they can run in any order; a test that wrote rows would change the sums the others
// expect.
class PgConsolidatedDao : public ::testing::Test {
 protected:
  // The requirement check comes before the database is created, and SetUp repeats it for each test
  // because the tests reach through db without looking whether it is null.
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
    db->Exec(kFixture);
  }
  // Releases the database when the suite ends instead of leaving it to the destruction of static
  // objects at program exit.
  static void TearDownTestSuite() { db.reset(); }
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  // Builds the request a handler would see, with user and API key taken from the path. With master
  // set, the same two values are also handed over as the configured master pair, so path and pair
  // match; otherwise the pair is empty. The clock defaults to the system's and matters only to the
  // statistics tests.
  static TRequestInfo request(const std::string& user, const std::string& api, const TStrings& params = {},
                              bool master = false, std::shared_ptr<const TClock> clock = SystemClock()) {
    THttpRequest http;
    http.Command = "GET";
    http.Document = "/api/v1/" + user + "/" + api + "/consolidated";
    http.Params = params;
    TRequestInfo info(http, master ? user : "", master ? api : "", std::move(clock));
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. An invalid
    // request is reported here with its path, and the test goes on with it.
    EXPECT_TRUE(info.IsValid()) << http.Document;
    return info;
  }
  // Fixes the service's time of day for the statistics. The statistics rows are laid out around
  // the database server's current_date, so a clock set to March 2022 still finds them; the pulse
  // rows for the hour bounds are the ones dated 2022-03-10.
  static TRequestInfo clockAt(TDateTime now) {
    return request("alice", "alicekey", {}, false, std::make_shared<TFixedClock>(now, 0));
  }
  // Each call makes a new factory and DAO, so no test depends on state that an earlier one left in
  // a DAO.
  static std::shared_ptr<IConsolidatedDao> dao() {
    return TPgDaoFactory(db->ApiSettings()).CreateConsolidatedDao();
  }

  // "serial yyyy-mm-dd hh:mm tag value" of each row, in the order returned.
  static TStrings rows(const TConsolidatedList& list) {
    // The first 16 characters of the timestamp end at the minutes, as in "2022-03-10 10:00". A
    // NULL value reads as empty and leaves the row's text ending in a blank, which the expected
    // strings must keep, as in "S200 2022-03-10 10:00 2 ".
    TStrings out;
    for (const TConsolidated& c : list)
      out.push_back(c.Serial + " " + c.Timestamp.ToString().substr(0, 16) + " " + c.TagMTConnectId + " " +
                    c.Value);
    return out;
  }

  static std::unique_ptr<TPgTestDatabase> db;
};
std::unique_ptr<TPgTestDatabase> PgConsolidatedDao::db;

// The fixture holds rows just outside the windows too, so a bound that is one period off shows up
// as an extra or a lost row. The daily case, for example, expects 10 to 12 March while rows exist
// from 9 to 13 March. Hourly bounds are taken as given; for days, weeks and months the start moves
// back to the beginning of its period.
TEST_F(PgConsolidatedDao, PeriodBoundsWidenTheWindowToPeriodStarts) {
  using TGet = TConsolidatedList (IConsolidatedDao::*)(const TRequestInfo&);
  // Tag 9 comes before tag 10, which is the order of numbers; as text "10" would sort first. The
  // fixture inserts the rows of tag 10 first, so insertion order would not give this result
  // either.
  const TStrings hourOf10{"S100 2022-03-10 10:00 9 AUTOMATIC", "S100 2022-03-10 10:00 10 ACTIVE",
                          "S100 2022-03-10 10:00 10 STOPPED"};
  struct {
    const char* label;
    // A pointer to member lets one table drive the four series methods, which share a signature.
    TGet get;
    const char *start, *end;
    TStrings expected;
  } const cases[] = {
      {"hourly: both ends included", &IConsolidatedDao::GetHourlyConsolidated, "2022-03-10T10:00:00",
       "2022-03-10T11:00:00",
       [&] {
         // The appended rows show the sort order: serial first, then time, then tag. The 11:00 row
         // of S100 therefore precedes the 10:00 row of S200.
         TStrings r = hourOf10;
         r.push_back("S100 2022-03-10 11:00 9 AUTOMATIC");
         r.push_back("S200 2022-03-10 10:00 2 ");
         r.push_back("s300 2022-03-10 11:00 10 READY");
         return r;
       }()},
      {"hourly from 10:30 skips the 10:00 row",
       &IConsolidatedDao::GetHourlyConsolidated,
       "2022-03-10T10:30:00",
       "2022-03-10T11:59:59",
       {"S100 2022-03-10 11:00 9 AUTOMATIC", "s300 2022-03-10 11:00 10 READY"}},
      {"daily 15:00 to 08:00 binds both days' 00:00",
       &IConsolidatedDao::GetDailyConsolidated,
       "2022-03-10T15:00:00",
       "2022-03-12T08:00:00",
       {"S100 2022-03-10 00:00 9 AUTOMATIC", "S100 2022-03-11 00:00 9 AUTOMATIC",
        "S100 2022-03-12 00:00 9 AUTOMATIC"}},
      {"weekly from a Sunday takes the Monday before",
       &IConsolidatedDao::GetWeeklyConsolidated,
       "2022-03-13T10:00:00",
       "2022-03-14T09:00:00",
       {"S100 2022-03-07 00:00 9 AUTOMATIC", "S100 2022-03-14 00:00 9 AUTOMATIC"}},
      {"weekly from a Monday takes that Monday",
       &IConsolidatedDao::GetWeeklyConsolidated,
       "2022-03-14T00:00:00",
       "2022-03-20T23:59:59",
       {"S100 2022-03-14 00:00 9 AUTOMATIC"}},
      {"weekly ending on a Sunday stops at its Monday",
       &IConsolidatedDao::GetWeeklyConsolidated,
       "2022-03-01T00:00:00",
       "2022-03-13T23:59:59",
       {"S100 2022-02-28 00:00 9 AUTOMATIC", "S100 2022-03-07 00:00 9 AUTOMATIC"}},
      {"monthly within one month",
       &IConsolidatedDao::GetMonthlyConsolidated,
       "2022-03-05T00:00:00",
       "2022-03-25T00:00:00",
       {"S100 2022-03-01 00:00 9 AUTOMATIC"}},
      {"monthly across two months",
       &IConsolidatedDao::GetMonthlyConsolidated,
       "2022-02-15T00:00:00",
       "2022-03-02T00:00:00",
       {"S100 2022-02-01 00:00 9 AUTOMATIC", "S100 2022-03-01 00:00 9 AUTOMATIC"}},
  };
  for (const auto& c : cases) {
    const TRequestInfo r = request("alice", "alicekey",
                                   {std::string("start_time=") + c.start, std::string("end_time=") + c.end});
    // The DAO is dereferenced before .* because shared_ptr has no ->* operator. The temporary
    // pointer lives until the end of the full expression, so the DAO outlasts the call.
    EXPECT_EQ(rows(((*dao()).*c.get)(r)), c.expected) << c.label;
  }
}

// Filters and keys narrow the result without raising an error: whatever matches nothing gives an
// empty list.
TEST_F(PgConsolidatedDao, FiltersKeysAndTagOrder) {
  // Start and end are the same instant. As both ends are included, this selects exactly the 10:00
  // rows, and s300, whose only row is at 11:00, stays out.
  const TStrings window{"start_time=2022-03-10T10:00:00", "end_time=2022-03-10T10:00:00"};
  // Takes its argument by value and appends the window to that copy, so window itself stays
  // unchanged for the next case.
  const auto with = [&](TStrings more) {
    more.insert(more.end(), window.begin(), window.end());
    return more;
  };
  // S500 belongs to bob's integration, so naming it in alice's serial filter adds nothing. The
  // tagid with quotes is compared as a whole with the tag ids and equals none. A key counts only
  // together with its owner: bob with alice's key gets no rows. The master pair is a valid
  // request, but no user or integration in the fixture carries it.
  struct {
    const char* label;
    TRequestInfo request;
    TStrings expected;
  } const cases[] = {
      {"tag 9 before tag 10",
       request("alice", "alicekey", window),
       {"S100 2022-03-10 10:00 9 AUTOMATIC", "S100 2022-03-10 10:00 10 ACTIVE",
        "S100 2022-03-10 10:00 10 STOPPED", "S200 2022-03-10 10:00 2 "}},
      {"serials", request("alice", "alicekey", with({"serial=S200,S500"})), {"S200 2022-03-10 10:00 2 "}},
      {"tags",
       request("alice", "alicekey", with({"tagid=10"})),
       {"S100 2022-03-10 10:00 10 ACTIVE", "S100 2022-03-10 10:00 10 STOPPED"}},
      {"a tag never reported", request("alice", "alicekey", with({"tagid=42"})), {}},
      {"a filter value is only a value", request("alice", "alicekey", with({"tagid=9') or ('1'='1"})), {}},
      {"bob's keys see bob's machine", request("bob", "bobkey", window), {"S500 2022-03-10 10:00 9 bob"}},
      {"another user's API key", request("bob", "alicekey", window), {}},
      {"master access without an integration", request("feed0123", "beef4567", window, true), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(dao()->GetHourlyConsolidated(c.request)), c.expected) << c.label;
}

TEST_F(PgConsolidatedDao, RowsMapEveryColumnAndReadNullsAsEmpty) {
  const TConsolidatedList list = dao()->GetHourlyConsolidated(
      request("alice", "alicekey", {"start_time=2022-03-10T10:00:00", "end_time=2022-03-10T10:00:00"}));
  // Fatal, because the lines below index up to list[3].
  ASSERT_EQ(list.size(), 4u);
  const TConsolidated& first = list[0];
  EXPECT_EQ(
      (TStrings{first.Serial, first.MachineName, first.TagMTConnectId, first.TagMTConnect, first.Value}),
      (TStrings{"S100", "Lathe 100", "9", "Mode", "AUTOMATIC"}));
  EXPECT_EQ(first.Timestamp, at(2022, 3, 10, 10));
  // 4294967301 is 4294967296 + 5, that is 2^32 + 5.
  EXPECT_EQ(first.ElapsedTime, 5u);  // 4294967301 keeps its low 32 bits
  EXPECT_EQ(list[1].ElapsedTime, 1800u);
  // S200 is last because rows are sorted by serial and S100 fills the first three places.
  const TConsolidated& nulls = list[3];  // NULL machine name, tag name, value and seconds
  EXPECT_EQ((TStrings{nulls.Serial, nulls.MachineName, nulls.TagMTConnect, nulls.Value}),
            (TStrings{"S200", "", "", ""}));
  EXPECT_EQ(nulls.ElapsedTime, 0u);
}

// The serials here belong to no integration in the fixture, so the machines come from the list
// alone. Each one gets an entry, even s4, which has no activity rows at all.
TEST_F(PgConsolidatedDao, ActivityPerMachineInListOrder) {
  const TMachineList machines{machine("S2"), machine("S1"), machine("s4"), machine("S3")};
  const TOverallActiveStatusList list = dao()->GetOverralActive(clockAt(at(2022, 3, 10, 14, 35)), machines);
  ASSERT_EQ(list.size(), 4u);
  TStrings order;
  for (const TOverallActiveStatus& e : list) order.push_back(e.Serial + "/" + e.MachineName);
  // The requested order is deliberately not alphabetical, so a result sorted by serial would fail.
  EXPECT_EQ(order, (TStrings{"S2/name of S2", "S1/name of S1", "s4/name of s4", "S3/name of S3"}));

  // Computes in double and narrows once at the end. The divisors are the window lengths in
  // seconds: 7 * 86400 = 604800 and 28 * 86400 = 2419200.
  const auto pct = [](double secs, double divisor) { return static_cast<float>(secs / divisor * 100.0); };
  const TOverallActiveStatus& s2 = list[0];
  // Seven ACTIVE hour rows of 3600 s make 25200 s; the STOPPED row of 600 s does not count. Only
  // the divisor follows the service clock: 14:35 has 14 full hours, 14 * 3600 = 50400 s.
  EXPECT_FLOAT_EQ(s2.Today, 50);  // 25200 s of the 50400 s up to 14:00
  EXPECT_FLOAT_EQ(s2.Yesterday, 100);
  // Day windows include both ends, so a day on the border (today - 8, today - 29) counts in both windows.
  EXPECT_FLOAT_EQ(s2.Last7Days, pct(86400 + 43200 + 21600, 604800));
  // Days 8 and 12 back: 32400 s of 604800 s, about 5.36 %.
  EXPECT_FLOAT_EQ(s2.Past7Days, pct(21600 + 10800, 604800));
  EXPECT_FLOAT_EQ(s2.Last28Days, pct(86400 + 43200 + 21600 + 10800 + 7200, 2419200));
  // Days 29 and 40 back; the row 60 days back lies before the window.
  EXPECT_FLOAT_EQ(s2.Past28Days, pct(7200 + 3600, 2419200));

  // The 24-hour figures are checked on S3 because its rows move with the server's current hour. At
  // 2, 30 and 50 hours back they keep clear of the 24 and 48 hour borders, and the third counts in
  // neither window. S2's hour rows sit at fixed hours of today, so its 24-hour figures would
  // depend on when the test runs.
  const TOverallActiveStatus& s3 = list[3];
  EXPECT_FLOAT_EQ(s3.Last24Hours, pct(3600, 86400));
  EXPECT_FLOAT_EQ(s3.Past24Hours, pct(1800, 86400));

  // S1 has tag 99 only as STOPPED, and its ACTIVE row is on tag 98; s4 has pulse rows only. Both
  // must read 0 in all eight figures.
  for (const TOverallActiveStatus* none : {&list[1], &list[2]}) {
    EXPECT_EQ((std::vector<float>{none->Today, none->Yesterday, none->Last24Hours, none->Past24Hours,
                                  none->Last7Days, none->Past7Days, none->Last28Days, none->Past28Days}),
              std::vector<float>(8, 0))
        << none->Serial;
  }
}

// Today is the active time divided by the full hours elapsed since midnight. Before 01:00 that
// count is 0, and the result must be 0 and not the outcome of a division by zero. The 25200 s in
// the database are the same in each case: at 07:00 they fill 7 hours for 100 %, at 23:59 they are
// set against 23 hours, 82800 s, for about 30.4 %. Yesterday does not depend on the time of day.
TEST_F(PgConsolidatedDao, TodayIsZeroInTheFirstHourOfTheDay) {
  const TMachineList machines{machine("S2")};
  struct {
    TDateTime now;
    float today;
  } const cases[] = {
      {at(2022, 3, 10, 0, 0), 0},
      {at(2022, 3, 10, 0, 59), 0},
      {at(2022, 3, 10, 7, 0), 100},
      {at(2022, 3, 10, 14, 35), 50},
      {at(2022, 3, 10, 23, 59), static_cast<float>(25200.0 / 82800 * 100)},
  };
  for (const auto& c : cases) {
    const TOverallActiveStatusList list = dao()->GetOverralActive(clockAt(c.now), machines);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FLOAT_EQ(list[0].Today, c.today) << c.now.ToString();
    EXPECT_FLOAT_EQ(list[0].Yesterday, 100) << c.now.ToString();
  }
}

// Unlike the activity list, this one leaves out machines whose serial does not begin with a
// capital S: s4, X5 and the empty serial. S6 qualifies and stays in the list although it has no
// rows.
TEST_F(PgConsolidatedDao, PulsesOfCapitalSMachinesInListOrder) {
  const TMachineList machines{machine("S6"), machine("S2"), machine("s4"),
                              machine("X5"), machine(""),   machine("S7")};
  const TTotalPulsesList list = dao()->GetTotalPulses(clockAt(at(2022, 3, 10, 14, 35)), machines);
  TStrings order;
  for (const TTotalPulses& p : list) order.push_back(p.machineSerial + "/" + p.machineName);
  ASSERT_EQ(order, (TStrings{"S6/name of S6", "S2/name of S2", "S7/name of S7"}));

  // The position in this vector is what the checks below index: 0 and 1 are the hours, 2 and 3 the
  // days, 4 and 5 the 24-hour windows, 6 to 9 the 7-day and 28-day windows.
  const auto figures = [](const TTotalPulses& p) {
    return std::vector<std::int64_t>{p.lastHour,    p.pastHour,  p.today,     p.yesterday,  p.last24hours,
                                     p.past24hours, p.last7days, p.past7days, p.last28days, p.past28days};
  };
  EXPECT_EQ(figures(list[0]), std::vector<std::int64_t>(10, 0));  // no rows: every NULL reads 0
  // lastHour is 13:00: the 13:00 and 12:00 rows. Hour rows today 5 + 7, yesterday 100; day rows 1, 10, 100,
  // 1000, 10000 fall into the day windows as [-8, -1], [-16, -9], [-29, -1], [-58, -30].
  const std::vector<std::int64_t> s2 = figures(list[1]);
  // Yesterday is 100, the hour row, and not 1, the day row of the same date: this figure is summed
  // from the hour table. Positions 4 and 5 are left out, since S2's hour rows fall inside or
  // outside the 24-hour windows depending on when the test runs.
  EXPECT_EQ((std::vector<std::int64_t>{s2[0], s2[1], s2[2], s2[3]}),
            (std::vector<std::int64_t>{13, 12, 12, 100}));
  // The values are powers of ten, so each sum tells which rows went into it: 1 + 10 = 11 and 1 +
  // 10 + 100 + 1000 = 1111. The 100000 of 59 days back is in no window.
  EXPECT_EQ((std::vector<std::int64_t>{s2[6], s2[7], s2[8], s2[9]}),
            (std::vector<std::int64_t>{11, 100, 1111, 10000}));
  // S7's third row, 1000 pulses 60 hours back, would stand out in either figure if a window
  // reached too far.
  EXPECT_EQ(list[2].last24hours, 20);
  EXPECT_EQ(list[2].past24hours, 30);
}

// Two days of 2000000000 add up to 4000000000, above the signed 32-bit limit of 2147483647. The
// rows lie 2 and 3 days back, inside both the 7-day and the 28-day window.
TEST_F(PgConsolidatedDao, PulseSumsBeyond32BitsKeepTheirValue) {
  const TTotalPulsesList list = dao()->GetTotalPulses(clockAt(at(2022, 3, 10, 14, 35)), {machine("S8")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last7days, 4000000000);
  EXPECT_EQ(list[0].last28days, 4000000000);
}

// The last hour starts one hour before the start of the current one, and the past hour one hour
// earlier. Each figure is taken from the latest row at or before its bound, not only from a row at
// that very hour: at 00:10 the bounds are 23:00 and 22:00, and both find the 14:00 row. A latest
// row holding NULL gives 0 and is not skipped for an older one.
TEST_F(PgConsolidatedDao, PulseHourBoundsFollowTheServiceClock) {
  struct {
    TDateTime now;
    int lastHour, pastHour;
  } const cases[] = {
      {at(2022, 3, 10, 14, 35), 13, 12},  // 13:00 and 12:00
      {at(2022, 3, 10, 15, 0), 14, 13},   // a full hour is its own start: 14:00
      {at(2022, 3, 11, 0, 10), 14, 14},   // 23:00 of the day before: the latest row is 14:00
      {at(2022, 3, 10, 13, 10), 12, 0},   // 12:00, and 11:00 holds a NULL
      {at(2022, 3, 10, 12, 59), 0, 0},    // 11:00 (NULL) and 10:00 (no row)
  };
  for (const auto& c : cases) {
    const TTotalPulsesList list = dao()->GetTotalPulses(clockAt(c.now), {machine("S2")});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].lastHour, c.lastHour) << c.now.ToString();
    EXPECT_EQ(list[0].pastHour, c.pastHour) << c.now.ToString();
  }
}

TEST_F(PgConsolidatedDao, NoStatementWithoutAMachineToAsk) {
  // A copy, so pointing it at an unreachable database leaves the shared fixture's settings alone.
  // With it, any attempt to connect throws, and an empty result proves that no statement was sent.
  TApiSettings away = db->ApiSettings();
  away.Database = test::UnreachableDatabase();
  // This local variable hides the fixture's dao() for the rest of the test, so every call below
  // uses the unreachable settings.
  const auto dao = TPgDaoFactory(away).CreateConsolidatedDao();
  const TRequestInfo r = clockAt(at(2022, 3, 10, 14, 35));
  EXPECT_TRUE(dao->GetOverralActive(r, {}).empty());
  EXPECT_TRUE(dao->GetTotalPulses(r, {}).empty());
  // Three machines are given, but none begins with a capital S, so the list is empty after
  // filtering and the DAO returns before connecting.
  EXPECT_TRUE(dao->GetTotalPulses(r, {machine("s4"), machine("X5"), machine("")}).empty());
  // The same DAO does reach for the server once a machine qualifies.
  EXPECT_THROW(dao->GetTotalPulses(r, {machine("S2")}), TPgConnectionError);
  // Activity has no such filter on the serial, so s4 alone is enough to make it connect.
  EXPECT_THROW(dao->GetOverralActive(r, {machine("s4")}), TPgConnectionError);
}

}  // namespace
}  // namespace webapi
