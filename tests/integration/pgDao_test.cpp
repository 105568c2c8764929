// The PostgreSQL DAOs on a small installation: key check, time zones, machines, tags, summary, messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/pg_fixture.hpp"
#include "support/print.hpp"
#include "webapi.dao.pgDaoFactory.hpp"
#include "webapi.dao.pgInfoDao.hpp"
#include "webapi.dao.pgSummaryDao.hpp"
#include "webapi.db.pool.hpp"

namespace webapi {
namespace {

using test::TPgTestDatabase;
using TStrings = std::vector<std::string>;

// Holds a single quote, double quotes, a dollar-quote mark and texts shaped like placeholders, so
// a filter value pasted into SQL text would break the statement or match something else. It has no
// comma, because commas separate the values of a filter. The fixture builds the same text for
// machine 7 in three pieces, since a dollar-quoted literal cannot contain its own delimiter; the
// two spellings must stay identical.
const std::string kOddSerial = R"(it's "quoted" $$ :api_key __FTP__)";

// Alice owns two integrations; bob one. S300 is linked twice, S400 has no sensor row, s600 has NULL columns.
const char* const kFixture = R"sql(
insert into ttimezone (ttimezone_id, ttimezone_offset) values
  (1, -3), (2, -3.5), (3, 5.5), (4, 5.75), (5, 0), (6, 30);
insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values
  (1, 'alice', 1), (2, 'bob', 3), (3, 'tzminus35', 2), (4, 'tz575', 4), (5, 'tzzero', 5), (6, 'nozone', null),
  (7, 'tzbroken', 6);
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values
  (1, 1, 'alicekey'), (2, 1, 'alicekey2'), (3, 2, 'bobkey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor, tequipamento_area,
                          tcomando_nome, tfabricante_nome, tlinha_nome, tmodelo_nome) values
  (1, 'S100', 'Lathe 100', 'Turning', 'Hall A', 'Fanuc 0i', 'Romi', 'Line 1', 'GL 240'),
  (2, 'S200', 'Mill 200', 'Milling', 'Hall B', 'Siemens 828D', 'Hermle', 'Line 2', 'C 42'),
  (3, 'S300', 'Press 300', 'Forming', 'Hall C', 'none', 'Schuler', 'Line 3', 'MSP'),
  (4, 'S400', 'Saw 400', 'Cutting', 'Hall D', 'none', 'Kasto', 'Line 4', 'Win'),
  (5, 'S500', 'Bob lathe', 'Turning', 'Bob hall', 'Mazatrol', 'Mazak', 'Line 9', 'QT'),
  (6, 's600', null, null, null, null, null, null, null),
  (7, $$it's "quoted" $$ || '$$' || $$ :api_key __FTP__$$, 'Odd serial', 'x', 'x', 'x', 'x', 'x', 'x');
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values
  (1, 1), (1, 2), (1, 3), (1, 3), (1, 6), (1, 7), (2, 4), (3, 5);
insert into tsensor (tsensor_id) select tsensor_id from tequipamento where tsensor_id not in ('S400', 's600');
insert into ttagmtconnect values
  ('10', 'Execution', 'Program state', ''), ('9', 'Mode', 'Controller mode', ''), ('2', null, null, null),
  ('97', 'PartCount', 'Parts made', 'pcs'), ('99', 'Availability', 'Machine state', ''), ('1', 'Power', 'On/off', '');
insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                            tempoantacumuladoseg) values
  ('2022-03-10 09:59:59.999', 'S100', '9', 'early', 'x', 1, 1),
  ('2022-03-10 10:00:00.000', 'S100', '10', 'ACTIVE', 'STOPPED', 1, 5),
  ('2022-03-10 10:30:00.000', 'S100', '10', 'ACTIVE', 'ACTIVE', 0, 6),
  ('2022-03-10 10:30:00.000', 'S100', '9', 'AUTOMATIC', 'MANUAL', 1, 7),
  ('2022-03-10 10:30:00.000', 'S100', '2', 'ON', 'ON', null, 8),
  ('2022-03-10 11:00:00.000', 'S100', '1', 'ON', 'OFF', 1, 4294967301),
  ('2022-03-10 11:00:00.001', 'S100', '1', 'late', 'x', 1, 1),
  ('2022-03-10 10:15:00.000', 'S200', '9', null, null, null, null),
  ('2022-03-10 10:20:00.000', 's600', '2', 'v', 'w', 0, 3),
  ('2022-03-10 10:30:00.000', 'S500', '9', 'bob', 'x', 1, 1),
  ('2022-03-10 10:45:00.000', (select tsensor_id from tequipamento where tequipamento_id = 7), '9', 'odd', 'x', 2, 2);
insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo) values
  ('2022-03-10 09:00:00', 'S100', 'Too early', 'MENSAGEM'),
  ('2022-03-10 10:05:00', 'S100', 'Tool change', 'MENSAGEM'),
  ('2022-03-10 10:10:00', 'S100', 'Spindle overload', 'ALARME'),
  ('2022-03-10 10:00:00', 'S200', 'Start', 'MENSAGEM'),
  ('2022-03-10 11:00:00', 'S200', 'Door open', 'ALARME'),
  ('2022-03-10 10:30:00', 'S500', 'Bob alarm', 'ALARME'),
  ('2022-03-10 10:40:00', 's600', null, 'MENSAGEM');
)sql";

// Fixes the day to that of the fixture's history rows, so tests name only the time.
TDateTime at(int h, int mi, int s = 0, int ms = 0) {
  return TDateTime::FromParts(2022, 3, 10, h, mi, s, ms);
}

// The suite shares one database, filled once; no test changes its rows afterwards, so the tests do
// not depend on their order. A test that inserted rows would shift the exact lists and counts the
// others expect.
class PgDao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
    // The order inside the script matters: tsensor is filled by a select over tequipamento, and
    // the odd machine's history row looks its serial up by equipment id 7, so the equipment rows
    // must already be there.
    db->Exec(kFixture);
  }
  static void TearDownTestSuite() { db.reset(); }
  // Checked again for each test because the helpers and test bodies dereference db without a null
  // check.
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  // A request as the dispatcher would analyse it; `master` makes its keys the configured master pair.
  static TRequestInfo request(const std::string& user, const std::string& api, const std::string& resource,
                              const TStrings& params = {}, bool master = false,
                              std::shared_ptr<const TClock> clock = SystemClock()) {
    THttpRequest http;
    http.Command = "GET";
    http.Document = "/api/v1/" + user + "/" + api + "/" + resource;
    http.Params = params;
    // For a master request the configured pair is the very user and key in the path, so the two
    // match whatever names a test picks.
    TRequestInfo info(http, master ? user : "", master ? api : "", std::move(clock));
    // EXPECT, not ASSERT: a fatal assertion returns void and would not compile in a function that
    // returns a value. An invalid request is therefore reported and still handed back.
    EXPECT_TRUE(info.IsValid()) << http.Document;
    return info;
  }
  // The caller's filters come first and the window is added behind them. The fixture has S100 rows
  // one millisecond outside either end, at 09:59:59.999 and 11:00:00.001, so a window that is too
  // wide shows up as extra rows.
  static TStrings window(TStrings more = {}) {
    more.push_back("start_time=2022-03-10T10:00:00");
    more.push_back("end_time=2022-03-10T11:00:00");
    return more;
  }

  // The factory is a temporary that is gone when the call returns, so the DAO must not depend on
  // it. Tests that need two DAOs on one session, or state kept between DAOs, hold a factory of
  // their own instead.
  static std::shared_ptr<IInfoDao> info() { return TPgDaoFactory(db->ApiSettings()).CreateInfoDao(); }
  static std::shared_ptr<ISummaryDao> summary() {
    return TPgDaoFactory(db->ApiSettings()).CreateSummaryDao();
  }

  // Sorting makes the comparison independent of the order the query returns, while duplicates stay
  // visible. The sort goes by byte value, capitals before small letters: S500, then the odd serial
  // starting with "i", then s600.
  static TStrings serials(const TMachineList& machines) {
    TStrings out;
    for (const TMachineInfo& m : machines) out.push_back(m.Serial);
    std::sort(out.begin(), out.end());
    return out;
  }
  // serial/time/tag of each entry, in the order returned.
  static TStrings rows(const TSummaryList& list) {
    // Left unsorted, since the order is part of what the summary tests check. The eight characters
    // from position 11 are the time without milliseconds, so the 11:00:00.001 row, if let in,
    // would appear as a second "S100 11:00:00 1".
    TStrings out;
    for (const TSummary& s : list)
      out.push_back(s.Serial + " " + s.Timestamp.ToString().substr(11, 8) + " " + s.TagMTConnectId);
    return out;
  }

  static std::unique_ptr<TPgTestDatabase> db;
};
std::unique_ptr<TPgTestDatabase> PgDao::db;

// User and key must belong together: "alice" and "bobkey" both exist, but in different
// integrations, so finding each one separately is not enough.
TEST_F(PgDao, KeyCheck) {
  struct {
    const char *user, *api;
    bool valid;
  } const cases[] = {
      {"alice", "alicekey", true},   {"alice", "alicekey2", true}, {"bob", "bobkey", true},
      {"alice", "bobkey", false},  // an existing user with another user's API key
      {"nobody", "alicekey", false}, {"alice", "nokey", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(info()->isValidApiKey(request(c.user, c.api, "info")), c.valid) << c.user << "/" << c.api;
  }
}

TEST_F(PgDao, MasterAccessPassesTheKeyCheckWithoutTheDatabase) {
  // Only the connection target changes. The throw for alice's ordinary keys proves that the
  // database really is out of reach, so the master pair's success cannot have come from a lookup.
  TApiSettings away = db->ApiSettings();
  away.Database = test::UnreachableDatabase();
  const auto dao = TPgDaoFactory(away).CreateInfoDao();
  EXPECT_TRUE(dao->isValidApiKey(request("feed0123", "beef4567", "info", {}, true)));
  EXPECT_THROW(dao->isValidApiKey(request("alice", "alicekey", "info")), TPgConnectionError);
}

TEST_F(PgDao, TimeZoneOffsetsRoundUp) {
  struct {
    const char* user;
    std::array<int, 2> offset;
  } const cases[] = {
      {"alice", {-3, 0}}, {"tzminus35", {-3, -30}}, {"bob", {6, -30}},   {"tz575", {6, -15}},
      {"tzzero", {0, 0}}, {"nozone", {0, 0}},       {"unknown", {0, 0}}, {"tzbroken", {0, 0}},
  };
  for (const auto& c : cases) {
    // The key "any" belongs to no integration, yet alice's zone is found: the lookup goes by the
    // user alone.
    TRequestInfo r = request(c.user, "any", "info");
    EXPECT_EQ(info()->getUserKeyTimezone(r, false), c.offset) << c.user;
  }
}

// A broken zone row (30 h) is no offset, not a failed request, and the operator hears of it once per run.
TEST_F(PgDao, AnOffsetBeyondADayIsNoOffsetAndWarnedOnce) {
  // Declared before the factory, whose callback holds a reference to it, so it is destroyed after
  // the factory.
  std::vector<std::string> warnings;
  const TPgDaoFactory factory(db->ApiSettings(), nullptr, nullptr,
                              [&warnings](const std::string& m) { warnings.push_back(m); });
  const auto clock = std::make_shared<TFixedClock>(at(12, 0), 0);
  // Both rounds create their DAO from the same factory, so the second lookup meets the same broken
  // row and must stay quiet. The window start remains 11:00, unmoved.
  for (int n = 0; n < 2; ++n) {
    TRequestInfo r = request("tzbroken", "any", "summary", {"lasthour"}, false, clock);
    EXPECT_EQ(factory.CreateInfoDao()->getUserKeyTimezone(r, true), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(r.StartTime(), at(11, 0));
  }
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("30"), std::string::npos) << warnings[0];
}

TEST_F(PgDao, TimeZoneMovesADateWordWindow) {
  // A server on UTC at 12:00: lasthour is 11:00-12:00 and moves by alice's -3 h.
  const auto clock = std::make_shared<TFixedClock>(at(12, 0), 0);
  TRequestInfo r = request("alice", "alicekey", "summary", {"lasthour"}, false, clock);
  // The call writes the moved window back into the request, which is why the request is not const
  // here.
  EXPECT_EQ(info()->getUserKeyTimezone(r, true), (std::array<int, 2>{-3, 0}));
  EXPECT_EQ(r.StartTime(), at(8, 0));
  EXPECT_EQ(r.EndTime(), at(9, 0));
}

// A date word's key check brings the user's zone along in its round trip: the lookup that follows on the same
// session sends nothing, and keys refused leave the zone unread (a later lookup asks anew).
TEST_F(PgDao, AKeyCheckForADateWordBringsTheZoneAlong) {
  const struct {
    const char *user, *api;
    bool valid;
    std::uint64_t lookups;  // statements the zone lookup sent
  } cases[] = {{"alice", "alicekey", true, 0}, {"bob", "alicekey", false, 1}};
  const auto clock = std::make_shared<TFixedClock>(at(12, 0), 0);
  const auto pool = std::make_shared<TPgConnectionPool>(db->Settings(), 2, std::chrono::seconds(5));
  const TPgDaoFactory factory(db->ApiSettings(), pool);
  // A reference to the pool's live counter, so each Count() below sees the statements sent up to
  // that moment.
  const auto& statements = pool->Timings().StatementSeconds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    TRequestInfo r = request(c.user, c.api, "summary", {"lasthour"}, false, clock);
    const auto dao = factory.CreateSummaryDao();
    EXPECT_EQ(dao->isValidApiKey(r), c.valid);
    // Taken after the key check, so that only statements of the zone lookup are counted.
    const auto before = statements.Count();
    // The info DAO is created beside the one that checked the keys, to work on its session; one
    // made on its own would not show whether the zone had come along.
    const auto offset = factory.CreateInfoDaoBeside(*dao)->getUserKeyTimezone(r, true);
    EXPECT_EQ(statements.Count() - before, c.lookups);
    EXPECT_EQ(offset, c.valid ? (std::array<int, 2>{-3, 0}) : (std::array<int, 2>{6, -30}));
    // From 11:00, alice's -3 h gives 8:00 and bob's +5:30 gives 16:30. Bob's keys are refused, but
    // his zone is still found by his user name, at the cost of one statement.
    EXPECT_EQ(r.StartTime(), c.valid ? at(8, 0) : at(16, 30));
  }
}

TEST_F(PgDao, MachineListUnderKeys) {
  const TMachineList all = info()->GetMachineInfo(request("alice", "alicekey", "info"));
  // No duplicates removed: S300 is linked twice.
  EXPECT_EQ(serials(all), (TStrings{"S100", "S200", "S300", "S300", kOddSerial, "s600"}));
  const auto s100 =
      std::find_if(all.begin(), all.end(), [](const TMachineInfo& m) { return m.Serial == "S100"; });
  // Stops the test before the iterator is dereferenced if the machine is not in the list.
  ASSERT_NE(s100, all.end());
  EXPECT_EQ((TStrings{s100->Name, s100->Sector, s100->Area, s100->Manufacturer, s100->Line, s100->Model,
                      s100->Command}),
            (TStrings{"Lathe 100", "Turning", "Hall A", "Romi", "Line 1", "GL 240", "Fanuc 0i"}));
  const auto s600 =
      std::find_if(all.begin(), all.end(), [](const TMachineInfo& m) { return m.Serial == "s600"; });
  ASSERT_NE(s600, all.end());
  EXPECT_EQ((TStrings{s600->Name, s600->Sector, s600->Area, s600->Manufacturer, s600->Line, s600->Model,
                      s600->Command}),
            TStrings(7, ""));

  // The serial filter only narrows: bob's S500 stays out.
  EXPECT_EQ(serials(info()->GetMachineInfo(request("alice", "alicekey", "info", {"serial=S100,S500"}))),
            TStrings{"S100"});
  // S400 has no sensor row and is listed all the same: under ordinary keys the link to the
  // integration decides, unlike under master access.
  EXPECT_EQ(serials(info()->GetMachineInfo(request("alice", "alicekey2", "info"))), TStrings{"S400"});
  // No key check ran before this call, so the machine query itself must require that user and key
  // belong together.
  EXPECT_TRUE(info()->GetMachineInfo(request("alice", "bobkey", "info")).empty());
}

TEST_F(PgDao, MachineListUnderMasterAccess) {
  // Every machine with a sensor row, whatever the keys; S400 and s600 have none.
  EXPECT_EQ(serials(info()->GetMachineInfo(request("feed0123", "beef4567", "info", {}, true))),
            (TStrings{"S100", "S200", "S300", "S500", kOddSerial}));
  // Asking for S400 by name does not bring it in, as it still lacks a sensor row; bob's S500 has
  // one and is returned.
  EXPECT_EQ(
      serials(info()->GetMachineInfo(request("feed0123", "beef4567", "info", {"serial=S400,S500"}, true))),
      TStrings{"S500"});
}

TEST_F(PgDao, TagListInNumericOrder) {
  const TTagMTConnectList tags = info()->GetTagMTConnectList(request("bob", "bobkey", "taglist"));
  TStrings ids;
  for (const TTagMTConnect& t : tags) ids.push_back(t.Id);
  // The ids are stored as text, and sorting them as text would put "10" before "2".
  EXPECT_EQ(ids, (TStrings{"1", "2", "9", "10", "97", "99"}));
  EXPECT_EQ((TStrings{tags[3].Name, tags[3].Description, tags[3].Unit}),
            (TStrings{"Execution", "Program state", ""}));
  // The tag with id 2 has NULL in its other three columns, which read as empty strings.
  EXPECT_EQ((TStrings{tags[1].Name, tags[1].Description, tags[1].Unit}), TStrings(3, ""));
}

TEST_F(PgDao, SummaryWindowOrderAndFilters) {
  // This row carries 2 in alterouestado, so it appears in the plain window and is left out under
  // changedonly, like the rows with 0 or NULL.
  const std::string odd = kOddSerial + " 10:45:00 9";
  struct {
    const char* label;
    TStrings params;
    TStrings expected;
  } const cases[] = {
      {"window ends included, numeric tag order at one time stamp",
       {},
       {"S100 10:00:00 10", "S100 10:30:00 2", "S100 10:30:00 9", "S100 10:30:00 10", "S100 11:00:00 1",
        "S200 10:15:00 9", odd, "s600 10:20:00 2"}},
      {"changed only", {"changedonly"}, {"S100 10:00:00 10", "S100 10:30:00 9", "S100 11:00:00 1"}},
      {"tags",
       {"tagid=9,10"},
       {"S100 10:00:00 10", "S100 10:30:00 9", "S100 10:30:00 10", "S200 10:15:00 9", odd}},
      {"serials", {"serial=S200,s600,S500"}, {"S200 10:15:00 9", "s600 10:20:00 2"}},
      {"serial, tag and changed only", {"serial=S100", "tagid=9", "changedonly"}, {"S100 10:30:00 9"}},
      {"a serial with no rows", {"serial=S300"}, {}},
  };
  // The lists are compared in the order returned: entries of one machine stay together, ordered by
  // time and then by tag number. At 10:30:00 S100 has tags 2, 9 and 10, which text order would
  // give as 10, 2, 9.
  for (const auto& c : cases) {
    EXPECT_EQ(rows(summary()->GetSummary(request("alice", "alicekey", "summary", window(c.params)))),
              c.expected)
        << c.label;
  }
  EXPECT_EQ(rows(summary()->GetSummary(request("bob", "bobkey", "summary", window()))),
            TStrings{"S500 10:30:00 9"});
}

TEST_F(PgDao, SummaryMapsColumnsAndReadsNullsAsEmpty) {
  const TSummaryList list = summary()->GetSummary(request("alice", "alicekey", "summary", window()));
  // Fatal, because the checks below index up to list[7]. The positions follow the order of the
  // window test: 0 to 4 are S100, 5 is S200, 6 the odd serial and 7 s600.
  ASSERT_EQ(list.size(), 8u);
  const TSummary& first = list[0];
  EXPECT_EQ(first.MachineName, "Lathe 100");
  EXPECT_EQ(first.Timestamp, at(10, 0));
  EXPECT_EQ(first.TagMTConnect, "Execution");
  EXPECT_EQ(first.Value, "STOPPED");  // the previous value
  EXPECT_EQ(first.NewValue, "ACTIVE");
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.ElapsedTime, 5u);
  // 4294967301 is 2^32 + 5, so 5 remains in 32 bits.
  EXPECT_EQ(list[4].ElapsedTime, 5u);   // 4294967301 keeps its low 32 bits
  EXPECT_FALSE(list[1].Changed);        // NULL alterouestado
  EXPECT_EQ(list[1].TagMTConnect, "");  // tag without a name
  const TSummary& nulls = list[5];
  EXPECT_EQ((TStrings{nulls.Serial, nulls.Value, nulls.NewValue}), (TStrings{"S200", "", ""}));
  EXPECT_FALSE(nulls.Changed);
  EXPECT_EQ(nulls.ElapsedTime, 0u);
  EXPECT_FALSE(list[6].Changed);       // only 1 means changed
  EXPECT_EQ(list[7].MachineName, "");  // machine without a name
}

TEST_F(PgDao, MessagesAndAlarms) {
  // The resource name selects the kind: "message" returns the rows of type MENSAGEM, "alarm" those
  // of type ALARME. The result is not sorted here, so the expected lists also check that machines
  // come before times: S100 at 10:05 precedes S200 at 10:00.
  const auto entries = [](const std::string& resource, const TStrings& params = {}) {
    TStrings out;
    for (const TMessageAlarm& m :
         summary()->GetMessageOrAlarmEntries(request("alice", "alicekey", resource, window(params))))
      out.push_back(m.Serial + " " + m.Timestamp.ToString().substr(11, 8) + " " + m.MachineName + ": " +
                    m.Description);
    return out;
  };
  // The s600 entry ends in a bare colon because both its machine name and its description are
  // NULL. The 09:00 message lies before the window and is missing.
  EXPECT_EQ(entries("message"), (TStrings{"S100 10:05:00 Lathe 100: Tool change",
                                          "S200 10:00:00 Mill 200: Start", "s600 10:40:00 : "}));
  EXPECT_EQ(entries("alarm"),
            (TStrings{"S100 10:10:00 Lathe 100: Spindle overload", "S200 11:00:00 Mill 200: Door open"}));
  EXPECT_EQ(entries("alarm", {"serial=S200"}), TStrings{"S200 11:00:00 Mill 200: Door open"});
}

TEST_F(PgDao, MasterKeysWithoutAnIntegrationSeeNoHistory) {
  // The fixture has no integration for this pair. Master access opens the machine list, but
  // history is still reached through an integration's machines, so both queries return nothing
  // rather than everything.
  const TRequestInfo r = request("feed0123", "beef4567", "summary", window(), true);
  EXPECT_TRUE(summary()->GetSummary(r).empty());
  EXPECT_TRUE(summary()->GetMessageOrAlarmEntries(r).empty());
}

TEST_F(PgDao, FilterValuesAreMatchedLiterally) {
  const TStrings oddMachine{kOddSerial};
  // The same odd value goes through three different queries, the machine list under keys, the list
  // under master access and the summary, and each must find exactly machine 7.
  EXPECT_EQ(serials(info()->GetMachineInfo(request("alice", "alicekey", "info", {"serial=" + kOddSerial}))),
            oddMachine);
  EXPECT_EQ(serials(info()->GetMachineInfo(
                request("feed0123", "beef4567", "info", {"serial=" + kOddSerial}, true))),
            oddMachine);
  EXPECT_EQ(
      rows(summary()->GetSummary(request("alice", "alicekey", "summary", window({"serial=" + kOddSerial})))),
      TStrings{kOddSerial + " 10:45:00 9"});
  // Each value is paired with a second one that matches nothing, so the right answer is an empty
  // list. Read as SQL, "' or '1'='1" could match every row, and a placeholder name replaced inside
  // the value would change what is searched for. Without a filter these queries do return rows for
  // alice, so an empty result means something.
  for (const std::string value :
       {"'", "$$", ":api_key", "__FTP__", "__FSP__", "' or '1'='1", "S100'--", ""}) {
    EXPECT_TRUE(
        info()->GetMachineInfo(request("alice", "alicekey", "info", {"serial=" + value + ",none"})).empty())
        << value;
    EXPECT_TRUE(
        summary()
            ->GetSummary(request("alice", "alicekey", "summary", window({"tagid=" + value + ",none"})))
            .empty())
        << value;
    EXPECT_TRUE(summary()
                    ->GetMessageOrAlarmEntries(
                        request("alice", "alicekey", "alarm", window({"serial=" + value + ",x"})))
                    .empty())
        << value;
  }
}

TEST_F(PgDao, FiveThousandSerialsInOneFilter) {
  std::string list = "serial=";
  // Appended, not "X" + std::to_string(i): GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  for (int i = 0; i < 4999; ++i) list.append("X").append(std::to_string(i)).append(",");
  // The one real serial comes last, after X0 to X4998, so a list cut short would lose it and the
  // result would be empty.
  list += "S100";
  EXPECT_EQ(serials(info()->GetMachineInfo(request("alice", "alicekey", "info", {list}))), TStrings{"S100"});
  // S100 has five rows in the window: one at 10:00, three at 10:30 and one at 11:00.
  EXPECT_EQ(summary()->GetSummary(request("alice", "alicekey", "summary", window({list}))).size(), 5u);
}

TEST_F(PgDao, ADaoConnectsOnlyForAStatementAndDisconnectsWhenReleased) {
  // Waits rather than reads once, since the server may take a moment to drop the sessions of
  // earlier tests. The counts below are only meaningful from zero.
  ASSERT_EQ(db->WaitForConnections(0), 0);
  const TPgDaoFactory factory(db->ApiSettings());
  {
    const auto a = factory.CreateInfoDao();
    const auto b = factory.CreateSummaryDao();
    const auto c = factory.CreateConsolidatedDao();
    EXPECT_TRUE(a->isValidApiKey(request("feed0123", "beef4567", "info", {}, true)));  // master: no statement
    EXPECT_EQ(db->Connections(), 0);
    // The first real statement opens the connection, and only for this DAO: the count becomes 1
    // although three DAOs exist.
    EXPECT_TRUE(b->isValidApiKey(request("alice", "alicekey", "summary")));
    EXPECT_EQ(db->Connections(), 1);
    EXPECT_FALSE(b->isValidApiKey(request("bob", "alicekey", "summary")));  // the same connection again
    EXPECT_EQ(db->Connections(), 1);
  }
  // The inner block has released the DAOs while the factory is still alive, so zero here shows
  // that the factory itself keeps no connection open.
  EXPECT_EQ(db->WaitForConnections(0), 0);
}

}  // namespace
}  // namespace webapi
