// The machine, tag, summary, message and alarm resources through the dispatcher, on a real PostgreSQL, and a
// dispatcher whose database cannot be reached.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_call.hpp"
#include "support/pg_fixture.hpp"
#include "webapi.api.hpp"
#include "webapi.service.api.hpp"

namespace webapi {
namespace {

using test::kMaster;
using test::kMasterApi;
using test::kMasterUser;
using test::TPgTestDatabase;
using TStrings = std::vector<std::string>;

// The user and key are part of the path and match the fixture rows; a test appends the resource
// name and its query.
const std::string kAlice = "/api/v1/alice/alicekey/";
// Both bounds belong to the window: the rows at 09:00:00 and 10:00:00 are returned, while those at
// 08:59:59.999 and 10:00:00.001 are not.
const std::string kWindow = "start_time=2022-03-10T09:00:00&end_time=2022-03-10T10:00:00";

// Alice (UTC-3) sees S100 and s600, whose columns are NULL; bob sees S500. S900 is on no integration.
const char* const kFixture = R"sql(
insert into ttimezone values (1, -3);
insert into tusuario values (1, 'alice', 1), (2, 'bob', null);
insert into tapiintegra values (1, 1, 'alicekey'), (2, 2, 'bobkey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome, tequipamento_setor) values
  (1, 'S100', 'Lathe 100', 'Turning'), (5, 'S500', 'Bob lathe', 'Turning'), (6, 's600', null, null),
  (9, 'S900', 'Spare', null);
insert into tsensor select tsensor_id from tequipamento;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1), (1, 6), (2, 5);
insert into ttagmtconnect values ('10', 'Execution', 'Program state', ''), ('9', 'Mode', 'Controller mode', '');
insert into resumodetalhes (datahora, sensor_id, tagmtconnectid, valor, valoranterior, alterouestado,
                            tempoantacumuladoseg) values
  ('2022-03-10 08:59:59.999', 'S100', '9', 'MANUAL', 'AUTOMATIC', 1, 1),
  ('2022-03-10 09:00:00', 'S100', '10', 'ACTIVE', 'STOPPED', 1, 5),
  ('2022-03-10 09:30:00', 'S100', '10', 'ACTIVE', 'ACTIVE', 0, 6),
  ('2022-03-10 09:30:00', 'S100', '9', 'AUTOMATIC', 'MANUAL', 1, 7),
  ('2022-03-10 10:00:00', 's600', '9', null, null, null, null),
  ('2022-03-10 10:00:00.001', 'S100', '9', 'late', 'x', 1, 1),
  ('2022-03-10 09:15:00', 'S500', '9', 'bob', 'x', 1, 1);
insert into talarme (talarme_data, tsensor_id, talarme_desc, talarme_tipo) values
  ('2022-03-10 09:05:00', 'S100', 'Tool change', 'MENSAGEM'),
  ('2022-03-10 09:10:00', 'S100', 'Spindle overload', 'ALARME'),
  ('2022-03-10 09:20:00', 'S500', 'Bob alarm', 'ALARME');
)sql";

// Works on its own copy, so the settings passed in stay without master access.
TApiSettings withMaster(TApiSettings settings) {
  settings.Master = {kMasterUser, kMasterApi};
  return settings;
}

// The server runs on UTC at 13:00, so "lasthour" is 12:00-13:00 there and 09:00-10:00 for alice.
std::shared_ptr<const TClock> serverClock() {
  // The clock stands still, so "lasthour" names the same hour however long the tests run, and for
  // alice it selects the same rows as kWindow.
  return std::make_shared<TFixedClock>(TDateTime::FromParts(2022, 3, 10, 13, 0), 0);
}

THttpResponse get(const TAPI& api, const std::string& target, const std::string& authorization = "") {
  return test::callApi(api, target, authorization);
}

// One field of every element of a 200 answer's array, in order ("-" where the element lacks it).
TStrings column(const THttpResponse& r, const char* field, rapidjson::Document& doc) {
  // The markers make a bad answer visible in the comparison's output, where an empty list would
  // look like an array without rows.
  if (!r.ContentStream) return {"(no body)"};
  // The document belongs to the caller, who can go on reading other fields of the same rows after
  // this returns.
  doc.Parse(r.ContentStream->c_str());
  if (doc.HasParseError() || !doc.IsArray()) return {"(not a JSON array)"};
  TStrings out;
  for (const auto& e : doc.GetArray())
    out.push_back(e.HasMember(field) && e[field].IsString() ? e[field].GetString() : "-");
  return out;
}

// The rows are loaded once and the tests only read them, so they can run in any order on the same
// database and dispatcher.
class MachineSummaryApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
    db->Exec(kFixture);
    api = NewServiceAPI(withMaster(db->ApiSettings()), serverClock()).Api;
  }
  static void TearDownTestSuite() {
    // The dispatcher is released before the database it reads from.
    api.reset();
    db.reset();
  }
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  static std::unique_ptr<TPgTestDatabase> db;
  static std::unique_ptr<TAPI> api;
};
std::unique_ptr<TPgTestDatabase> MachineSummaryApi::db;
std::unique_ptr<TAPI> MachineSummaryApi::api;

TEST_F(MachineSummaryApi, StatusCodesAndRows) {
  // With changedonly and tagid=9 only S100's 09:30 row is left: its 08:59:59.999 row is too early
  // and the s600 row has a NULL change flag. The tag list gives 9 before 10, although text order
  // would put "10" first. Messages and alarms share a table and are told apart by their type.
  // Master access lists all four machines, yet its summary and message answers are empty arrays.
  struct {
    std::string target;
    int code;
    const char* field;  // listed from each element of the answer
    TStrings values;
  } const cases[] = {
      {kAlice + "info", 200, "serial", {"S100", "s600"}},
      {kAlice + "info?serial=S100,S500", 200, "serial", {"S100"}},
      {"/api/v1/alice/bobkey/info", 401, "", {}},
      {"/api/v1/nobody/alicekey/info", 401, "", {}},
      {kMaster + "info", 200, "serial", {"S100", "S500", "S900", "s600"}},
      {kMaster + "info?serial=S900,S999", 200, "serial", {"S900"}},
      {"/api/v1/bob/bobkey/taglist", 200, "id", {"9", "10"}},
      {"/api/v1/bob/alicekey/taglist", 401, "", {}},
      {kAlice + "summary?" + kWindow, 200, "tag_id", {"10", "9", "10", "9"}},
      {kAlice + "summary?lasthour", 200, "tag_id", {"10", "9", "10", "9"}},
      {kAlice + "summary?changedonly&tagid=9&" + kWindow, 200, "value", {"AUTOMATIC"}},
      {kAlice + "summary?serial=S500&" + kWindow, 200, "serial", {}},
      {kAlice + "summary", 400, "", {}},
      {kMaster + "summary?" + kWindow, 200, "serial", {}},
      {kAlice + "message?" + kWindow, 200, "description", {"Tool change"}},
      {kAlice + "alarm?lasthour", 200, "description", {"Spindle overload"}},
      {"/api/v1/bob/bobkey/alarm?" + kWindow, 200, "description", {"Bob alarm"}},
      {"/api/v1/bob/bobkey/alarm", 400, "", {}},
      {"/api/v1/bob/alicekey/alarm?" + kWindow, 401, "", {}},
      {kMaster + "message?" + kWindow, 200, "serial", {}},
  };
  for (const auto& c : cases) {
    const THttpResponse r = get(*api, c.target);
    EXPECT_EQ(r.ResponseNo, c.code) << c.target;
    // An error answer has no body, so the content type and rows are checked for 200 only.
    if (c.code != 200) {
      EXPECT_FALSE(r.ContentStream.has_value()) << c.target;
      continue;
    }
    EXPECT_EQ(r.ContentType, "application/json") << c.target;
    rapidjson::Document doc;
    // Apart from machine lists, values are compared in the order received. For alice's summary
    // that is tag 10 at 09:00, tags 9 and 10 at 09:30, then s600's tag 9 at 10:00.
    TStrings got = column(r, c.field, doc);
    // Machine lists come in the server's order: compare them sorted.
    if (c.target.find("/info") != std::string::npos) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.values) << c.target;
  }
  // The keys as Basic credentials reach the same rows.
  rapidjson::Document doc;
  EXPECT_EQ(column(get(*api, "/api/v1/info", "Basic YWxpY2U6YWxpY2VrZXk="), "serial", doc),
            (TStrings{"S100", "s600"}));
}

TEST_F(MachineSummaryApi, ARowWithNullsIsReadNotRefused) {
  rapidjson::Document doc;
  const THttpResponse r = get(*api, kAlice + "summary?serial=s600&" + kWindow);
  // The assertion guards the reads below: without exactly one row, doc[0] might not exist.
  ASSERT_EQ(column(r, "serial", doc), TStrings{"s600"});
  const auto& row = doc[0];
  // The stored time comes back unshifted, with milliseconds and a Z added, although alice's zone
  // is UTC-3.
  EXPECT_STREQ(row["timestamp"].GetString(), "2022-03-10T10:00:00.000Z");
  // NULL columns turn into the empty value of their JSON type: "" for text, false for the flag and
  // 0 for the elapsed time.
  EXPECT_STREQ(row["value"].GetString(), "");
  EXPECT_STREQ(row["old_value"].GetString(), "");
  EXPECT_FALSE(row["changed"].GetBool());
  EXPECT_EQ(row["old_value_elapsed_time"].GetUint(), 0u);

  // Parsing into doc again replaces its content, so the row reference above must not be used from
  // here on.
  const THttpResponse first = get(*api, kAlice + "summary?serial=S100&" + kWindow);
  // The first row is the one at 09:00:00, stored as ACTIVE after STOPPED with the change flag set
  // and 5 seconds elapsed. On an empty answer at(0) throws and ends the test before doc[0] is
  // read.
  ASSERT_EQ(column(first, "machine_name", doc).at(0), "Lathe 100");
  EXPECT_STREQ(doc[0]["value"].GetString(), "ACTIVE");  // the new value; the previous one is old_value
  EXPECT_STREQ(doc[0]["old_value"].GetString(), "STOPPED");
  EXPECT_TRUE(doc[0]["changed"].GetBool());
  EXPECT_EQ(doc[0]["old_value_elapsed_time"].GetUint(), 5u);
}

TEST_F(MachineSummaryApi, ConcurrentRequestsEachUseTheirOwnConnectionsAndCloseThem) {
  // Starting from zero connections makes the closing check meaningful: whatever is open then was
  // left by these requests.
  ASSERT_EQ(db->WaitForConnections(0), 0);
  // The two arrays are parallel, and the modulus in the loop has to match their length of five.
  // The last target pairs alice with bob's key, so a refused request is part of the mix.
  const std::string targets[] = {kAlice + "info", kAlice + "summary?lasthour", kAlice + "alarm?" + kWindow,
                                 kMaster + "info", "/api/v1/alice/bobkey/taglist"};
  const int expected[] = {200, 200, 200, 200, 401};
  constexpr int kThreads = 6, kRounds = 10;
  // Each thread counts in its own element, so no lock is needed.
  std::vector<int> wrong(kThreads, 0);
  {
    // The enclosing block ends the threads' lifetime: their destructors join, so the counts are
    // final when they are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Threads start at different targets, so unlike requests overlap. Thread 2 begins with
          // the alarm request, and ten rounds take every thread through each target twice.
          const int k = (t + i) % 5;
          if (get(*api, targets[k]).ResponseNo != expected[k]) ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  // Every DAO closed its connection with the request.
  EXPECT_EQ(db->WaitForConnections(0), 0);
}

TEST(MachineSummaryApiOffline, AnUnreachableDatabaseAnswers501AndAParameterErrorNeverNeedsIt) {
  TApiSettings settings;
  settings.Database = test::UnreachableDatabase();
  // Building the service succeeds without a database; the failure shows up in each request's
  // answer.
  const auto offlineOwner = NewServiceAPI(withMaster(settings), serverClock()).Api;
  const TAPI& offline = *offlineOwner;
  // A missing time window gives 400 and an unknown resource 404 even though the keys in the path
  // cannot be looked up. A well-formed request that needs the database gives 501, not 401, so an
  // outage is not reported as wrong keys.
  struct {
    std::string target;
    int code;
  } const cases[] = {
      {kAlice + "info", 501},
      {kMaster + "info", 501},
      {kAlice + "taglist", 501},
      {kAlice + "summary?" + kWindow, 501},
      {kMaster + "summary?lasthour", 501},  // keys pass without the database; the zone lookup does not
      {kAlice + "alarm?" + kWindow, 501},
      {kAlice + "summary", 400},
      {kMaster + "message", 400},
      {kAlice + "nosuchresource", 404},
  };
  for (const auto& c : cases) {
    const THttpResponse r = get(offline, c.target);
    EXPECT_EQ(r.ResponseNo, c.code) << c.target;
    EXPECT_FALSE(r.ContentStream.has_value()) << c.target;
  }
}

}  // namespace
}  // namespace webapi
