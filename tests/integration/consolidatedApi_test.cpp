// The consolidated, overallactive and totalpulses resources through the dispatcher, on a real PostgreSQL.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <memory>
#include <string>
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

// Alice sees S100 and s300, bob S500; S900 belongs to no integration. Every machine has a sensor row.
const char* const kFixture = R"sql(
insert into tusuario (tusuario_id, tusuario_key) values (1, 'alice'), (2, 'bob');
insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (1, 1, 'alicekey'), (2, 2, 'bobkey');
insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values
  (1, 'S100', 'Lathe 100'), (3, 's300', 'Mill 300'), (5, 'S500', 'Bob lathe'), (9, 'S900', 'Spare');
insert into tsensor select tsensor_id from tequipamento;
insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1), (1, 3), (2, 5);
insert into ttagmtconnect values ('9', 'Mode', '', ''), ('97', 'PartCount', '', ''), ('99', 'Availability', '', '');

create function put(tbl text, serial text, start timestamp, tag text, val text, secs bigint) returns void
language plpgsql as $$
declare
  pid bigint;
  tid bigint;
begin
  execute format('insert into %I (sensorid, data) values ($1, $2) returning id', tbl) into pid using serial, start;
  execute format('insert into %I (%I, tagmtconnectid) values ($1, $2) returning id', tbl || 'tag', tbl || 'id')
    into tid using pid, tag;
  execute format('insert into %I (%I, valor, tempo) values ($1, $2, $3)', tbl || 'valor', tbl || 'tagid')
    using tid, val, secs;
end
$$;

select put('consolidadodia', s, d, '9', 'AUTOMATIC', 100)
  from generate_series(timestamp '2022-03-09', '2022-03-13', '1 day') d, unnest(array['S100', 'S500']) s;
select put('consolidadohora', s, current_date + h * interval '1 hour', '99', 'ACTIVE', 3600)
  from generate_series(0, 6) h, unnest(array['S100', 's300', 'S500', 'S900']) s;
select put('consolidadohora', s, '2022-03-10 13:00', '97', null, 13)
  from unnest(array['S100', 's300', 'S500', 'S900']) s;
)sql";

// One database and one API serve the whole suite, since filling the database is done once. The
// tests only send GET-style targets and read answers, so they can run in either order; a test that
// changed rows would alter what the other one sees.
class ConsolidatedApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    db = std::make_unique<TPgTestDatabase>();
    db->Exec(kFixture);
    TApiSettings settings = db->ApiSettings();
    // The master keys go into the settings before NewServiceAPI receives them. The master cases
    // below build their path from the same two constants, and expect S900 too, which no
    // integration holds.
    settings.Master = {kMasterUser, kMasterApi};
    // 14:35: the Today divisor is 50400 s and the last full hour 13:00.
    api = NewServiceAPI(settings, std::make_shared<TFixedClock>(TDateTime::FromParts(2022, 3, 10, 14, 35), 0))
              .Api;
  }
  static void TearDownTestSuite() {
    // The API was built from this database's settings, so it is released first. Resetting a null
    // pointer does nothing, which keeps this valid when set-up created neither object.
    api.reset();
    db.reset();
  }
  // Runs before each test, unlike the suite set-up, so the requirement is checked again before a
  // test body dereferences api.
  void SetUp() override { WEBAPI_REQUIRE_PG(); }

  static THttpResponse get(const std::string& target, const std::string& authorization = "") {
    return test::callApi(*api, target, authorization);
  }

  // "serial" of each entry of a 200 answer's array, in order.
  static TStrings serials(const THttpResponse& r, rapidjson::Document& doc) {
    // A missing or malformed body becomes a one-element marker list, so the caller's comparison
    // fails with a readable text instead of indexing a value that is no array. An empty result
    // therefore means a real, empty JSON array. The parsed document stays with the caller for
    // checks on other fields.
    TStrings out;
    if (!r.ContentStream) return {"(no body)"};
    doc.Parse(r.ContentStream->c_str());
    if (doc.HasParseError() || !doc.IsArray()) return {"(not a JSON array)"};
    for (const auto& e : doc.GetArray()) out.push_back(e.HasMember("serial") ? e["serial"].GetString() : "-");
    return out;
  }

  static std::unique_ptr<TPgTestDatabase> db;
  static std::unique_ptr<TAPI> api;
};
std::unique_ptr<TPgTestDatabase> ConsolidatedApi::db;
std::unique_ptr<TAPI> ConsolidatedApi::api;

TEST_F(ConsolidatedApi, StatusCodesAndMachines) {
  const std::string alice = "/api/v1/alice/alicekey/",
                    master = "/api/v1/" + kMasterUser + "/" + kMasterApi + "/";
  const std::string window = "start_time=2022-03-10T15:00:00&end_time=2022-03-11T08:00:00";
  // Daily rows lie at midnight, so a window from 15:00 on the 10th to 08:00 on the 11th gives two
  // S100 entries only if its start reaches back to 00:00. With monthly and hourly together the
  // hourly rows answer: the 13:00 rows exist only there. A machine outside the caller's
  // integration is dropped from a 200 answer, while a wrong key gives 401. s300 has the same
  // PartCount row as the others, yet totalpulses is expected to leave it out, even for the master.
  struct {
    std::string target;
    int code;
    TStrings serials;
  } const cases[] = {
      {alice + "consolidated?daily&" + window, 200, {"S100", "S100"}},
      {alice + "consolidated?monthly&hourly&start_time=2022-03-10T13:00:00&end_time=2022-03-10T13:00:00",
       200,
       {"S100", "s300"}},
      {alice + "consolidated?daily&serial=S500&" + window, 200, {}},
      {"/api/v1/bob/bobkey/consolidated?weekly&" + window, 200, {}},
      {alice + "consolidated?" + window, 400, {}},
      {alice + "consolidated?daily", 400, {}},
      {alice + "consolidated?today", 400, {}},
      {"/api/v1/alice/bobkey/consolidated?daily&" + window, 401, {}},
      {alice + "overallactive", 200, {"S100", "s300"}},
      {alice + "overallactive?serial=S100,S500&daily&" + window, 200, {"S100"}},
      {"/api/v1/alice/wrong/overallactive", 401, {}},
      {master + "overallactive", 200, {"S100", "S500", "S900", "s300"}},
      {master + "overallactive?serial=S900,s300", 200, {"S900", "s300"}},
      {alice + "totalpulses", 200, {"S100"}},
      {alice + "totalpulses?serial=s300", 200, {}},
      {"/api/v1/bob/alicekey/totalpulses", 401, {}},
      {master + "totalpulses", 200, {"S100", "S500", "S900"}},
      {master + "totalpulses?serial=S500,s300", 200, {"S500"}},
  };
  for (const auto& c : cases) {
    const THttpResponse r = get(c.target);
    EXPECT_EQ(r.ResponseNo, c.code) << c.target;
    // An error answer must carry no body at all, so there is nothing to parse and the case's
    // serials are not compared.
    if (c.code != 200) {
      EXPECT_FALSE(r.ContentStream.has_value()) << c.target;
      continue;
    }
    EXPECT_EQ(r.ContentType, "application/json") << c.target;
    rapidjson::Document doc;
    TStrings got = serials(r, doc);
    // Machine lists come in the server's order, which the statistics keep: compare them sorted.
    if (c.target.find("/consolidated") == std::string::npos) std::sort(got.begin(), got.end());
    // The sort goes by character code, capitals first, so s300 stands after S900 in the expected
    // lists.
    EXPECT_EQ(got, c.serials) << c.target;
  }
}

TEST_F(ConsolidatedApi, Documents) {
  rapidjson::Document doc;
  const THttpResponse series =
      get("/api/v1/alice/alicekey/"
          "consolidated?daily&start_time=2022-03-10T15:00:00&end_time=2022-03-11T08:00:00");
  // ASSERT rather than EXPECT: the lines below index doc, which needs the entries to be there.
  // Each later call parses into the same doc and replaces the previous answer.
  ASSERT_EQ(serials(series, doc), (TStrings{"S100", "S100"}));
  EXPECT_STREQ(doc[0]["timestamp"].GetString(), "2022-03-10T00:00:00.000Z");
  EXPECT_STREQ(doc[1]["timestamp"].GetString(), "2022-03-11T00:00:00.000Z");
  EXPECT_STREQ(doc[0]["value"].GetString(), "AUTOMATIC");
  EXPECT_EQ(doc[0]["value_elapsed_time"].GetUint(), 100u);

  const THttpResponse active = get("/api/v1/alice/alicekey/overallactive?serial=S100");
  ASSERT_EQ(serials(active, doc), TStrings{"S100"});
  EXPECT_STREQ(doc[0]["machine_name"].GetString(), "Lathe 100");
  EXPECT_DOUBLE_EQ(doc[0]["today"].GetDouble(), 50);  // 25200 active seconds of 50400
  // The ACTIVE rows cover only hours 0 to 6 of the server's current date, 7 * 3600 = 25200 s, and
  // none the day before.
  EXPECT_DOUBLE_EQ(doc[0]["yesterday"].GetDouble(), 0);

  // The keys as Basic credentials.
  const THttpResponse pulses = get("/api/v1/totalpulses", "Basic YWxpY2U6YWxpY2VrZXk=");
  ASSERT_EQ(serials(pulses, doc), TStrings{"S100"});
  // At the fixed 14:35 the last full hour is 13:00, where the PartCount row has a null value and
  // 13 in tempo, so the count comes from tempo. No other hour has such a row, hence the 0 below.
  EXPECT_EQ(doc[0]["lastHour"].GetInt(), 13);
  EXPECT_EQ(doc[0]["pastHour"].GetInt(), 0);
}

}  // namespace
}  // namespace webapi
