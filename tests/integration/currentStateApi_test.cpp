// The currentstate resource through the dispatcher: machines from a real PostgreSQL, live state from the
// simulated fleet on the real broker.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api_call.hpp"
#include "support/fleet_sim.hpp"
#include "support/mqtt_watch.hpp"
#include "support/pg_fixture.hpp"
#include "webapi.api.hpp"
#include "webapi.dao.pgDaoFactory.hpp"
#include "webapi.service.api.hpp"

namespace webapi {
namespace {

using test::kMaster;
using test::kMasterApi;
using test::kMasterUser;
using test::TPgTestDatabase;
using TStrings = std::vector<std::string>;

// The broker is shared with tests running side by side: this suite's machines carry a tag of their own.
const std::string kTag = "c" + randomMqttClientId().substr(0, 8) + "-";
// Fixture rows, fleet arguments and expected lists must all name a machine through this, so that
// they agree on the tag. kTag is drawn once per process, so a name gives the same serial in every
// test here.
std::string S(const std::string& name) {
  return kTag + name;
}

THttpResponse get(const TAPI& api, const std::string& target, const std::string& authorization = "") {
  return test::callApi(api, target, authorization);
}

// The serials of a 200 answer's elements, sorted.
TStrings serials(const THttpResponse& r) {
  // A failure comes back as a one-element marker, so the caller's comparison prints what was
  // wrong. An empty list therefore means a valid but empty array.
  if (!r.ContentStream) return {"(no body)"};
  rapidjson::Document doc;
  doc.Parse(r.ContentStream->c_str());
  if (doc.HasParseError() || !doc.IsArray()) return {"(not a JSON array)"};
  TStrings out;
  // An element without a text serial still adds an entry, so a malformed answer cannot pass for a
  // shorter one.
  for (const auto& e : doc.GetArray())
    out.push_back(e.IsObject() && e.HasMember("serial") && e["serial"].IsString() ? e["serial"].GetString()
                                                                                  : "-");
  // The order of live answers depends on which machine replies first; sorting makes the comparison
  // independent of it.
  std::sort(out.begin(), out.end());
  return out;
}

class CurrentStateApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WEBAPI_REQUIRE_PG();
    WEBAPI_REQUIRE_MQTT();
    db = std::make_unique<TPgTestDatabase>();
    // Alice sees A1 and A2, bob B1; N1 is on no integration; Q1 is alice's but never answers.
    db->Exec(
        "insert into tusuario values (1, 'alice', null), (2, 'bob', null);"
        "insert into tapiintegra values (1, 1, 'alicekey'), (2, 2, 'bobkey');"
        "insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values"
        " (1, '" +
        S("A1") + "', 'Lathe'), (2, '" + S("A2") + "', 'Mill'), (3, '" + S("B1") +
        "', 'Press'),"
        " (4, '" +
        S("N1") + "', 'Spare'), (5, '" + S("Q1") +
        "', 'Quiet');"
        "insert into tsensor select tsensor_id from tequipamento;"
        "insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (1, 1), (1, 2), (2, 3), (1, "
        "5);");
    // Carol sees A1 and machines whose serials cannot name a topic.
    db->Exec(
        "insert into tusuario values (3, 'carol', null); insert into tapiintegra values (3, 3, 'carolkey');"
        "insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values (6, '" +
        S("P+") + "', 'Plus'), (7, '" + S("H#") + "', 'Hash'), (8, '" + S("s/l") +
        "', 'Slash'), (9, '', 'Blank');"
        "insert into tsensor values ('" +
        S("P+") + "'), ('" + S("H#") + "'), ('" + S("s/l") +
        "'), ('');"
        "insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (3, 6), (3, 1), (3, 7), (3, "
        "8), "
        "(3, 9);");
    fleet = std::make_unique<test::TFleetSim>(
        test::TMqttEnv().host, test::TMqttEnv().port,
        std::vector<std::string>{"--serials", S("A1") + "," + S("A2") + "," + S("B1") + "," + S("N1")});
    TApiSettings settings = db->ApiSettings();
    settings.Mqtt = test::brokerSettings();
    settings.Master = {kMasterUser, kMasterApi};
    api = NewServiceAPI(settings).Api;
  }
  static void TearDownTestSuite() {
    api.reset();
    fleet.reset();
    db.reset();
  }
  void SetUp() override {
    WEBAPI_REQUIRE_PG();
    WEBAPI_REQUIRE_MQTT();
  }

  static std::unique_ptr<TPgTestDatabase> db;
  static std::unique_ptr<test::TFleetSim> fleet;
  static std::unique_ptr<TAPI> api;
};
std::unique_ptr<TPgTestDatabase> CurrentStateApi::db;
std::unique_ptr<test::TFleetSim> CurrentStateApi::fleet;
std::unique_ptr<TAPI> CurrentStateApi::api;

// The same cases over a broker session per request and over the shared session.
void checkMachinesAsked(const TAPI& api) {
  // A serial the keys do not cover is dropped without an error: alice asking for A2 and B1 gets
  // only A2, and bob asking for A1 gets an empty array with 200. Mixing one user's name with
  // another's key gives 401. Master access also reaches N1, which no integration lists.
  struct {
    std::string target;
    int code;
    TStrings serials;
  } const cases[] = {
      {"/api/v1/bob/bobkey/currentstate", 200, {S("B1")}},
      {"/api/v1/bob/bobkey/currentstate?serial=" + S("A1"), 200, {}},
      {"/api/v1/alice/alicekey/currentstate?serial=" + S("A2") + "," + S("B1"), 200, {S("A2")}},
      {"/api/v1/alice/bobkey/currentstate", 401, {}},
      {kMaster + "currentstate?serial=" + S("N1") + "," + S("A1"), 200, {S("A1"), S("N1")}},
  };
  for (const auto& c : cases) {
    const THttpResponse r = get(api, c.target);
    EXPECT_EQ(r.ResponseNo, c.code) << c.target;
    // A refusal must carry no body at all, not even an empty one, so there is nothing left to
    // parse.
    if (c.code != 200) {
      EXPECT_FALSE(r.ContentStream.has_value()) << c.target;
      continue;
    }
    EXPECT_EQ(r.ContentType, "application/json") << c.target;
    // The expected lists have to be written in sorted order: the master case asks for N1 before A1
    // but lists A1 first.
    EXPECT_EQ(serials(r), c.serials) << c.target;
  }
  // The keys as Basic credentials ("bob:bobkey") reach the same machines.
  EXPECT_EQ(serials(get(api, "/api/v1/currentstate", "Basic Ym9iOmJvYmtleQ==")), TStrings{S("B1")});
}

TEST_F(CurrentStateApi, KeysFilterAndMasterAccessChooseTheMachinesAsked) {
  checkMachinesAsked(*api);
}

TEST_F(CurrentStateApi, TheSharedSessionAnswersAsASessionPerRequestDoes) {
  TApiSettings settings = db->ApiSettings();
  settings.Mqtt = test::brokerSettings();
  settings.Mqtt.SharedSession = true;
  settings.Master = {kMasterUser, kMasterApi};
  // The result is kept whole because the test needs both parts: the factory to reach the shared
  // session and the dispatcher to send requests.
  const TServiceAPI parts = NewServiceAPI(settings);
  const auto& live = parts.DaoFactory->LiveState();
  // The assertion ends the test here if the session is not up within a minute, instead of failing
  // every case below.
  ASSERT_TRUE(live->Session->WaitReady(std::chrono::seconds(60))) << live->Session->Ready();
  const TAPI& shared = *parts.Api;
  checkMachinesAsked(shared);
  // Q1 never answers: the others come once the window is over.
  EXPECT_EQ(serials(get(shared, "/api/v1/alice/alicekey/currentstate")), (TStrings{S("A1"), S("A2")}));
}

// A broker closes a session that publishes to a wildcard topic: over the shared session that would end every
// request's wait. Such machines are left out, told once, and the others answered in both modes.
TEST_F(CurrentStateApi, SerialsThatCannotNameATopicLeaveTheSessionStanding) {
  for (const bool sharedSession : {false, true}) {
    TApiSettings settings = db->ApiSettings();
    settings.Mqtt = test::brokerSettings();
    settings.Mqtt.SharedSession = sharedSession;
    std::vector<std::string> warnings;
    const TServiceAPI parts =
        NewServiceAPI(settings, SystemClock(), [&warnings](const std::string& m) { warnings.push_back(m); });
    const auto& live = parts.DaoFactory->LiveState();
    if (sharedSession) {
      ASSERT_TRUE(live->Session->WaitReady(std::chrono::seconds(60))) << live->Session->Ready();
    }
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(serials(get(*parts.Api, "/api/v1/carol/carolkey/currentstate")), TStrings{S("A1")})
          << sharedSession;
    EXPECT_EQ(warnings.size(), 1u) << sharedSession;
    if (!sharedSession) continue;
    EXPECT_EQ(live->Session->Ready(), "");
    EXPECT_EQ(live->Session->Counters().Connects.load(), 1u);
    // Bob's request, after carol's, finds the session as it was.
    EXPECT_EQ(serials(get(*parts.Api, "/api/v1/bob/bobkey/currentstate")), TStrings{S("B1")});
  }
}

TEST_F(CurrentStateApi, ASilentMachineLeavesTheOthersAfterTheWindow) {
  // Q1 never answers: alice gets A1 and A2 once the wait has run out.
  EXPECT_EQ(serials(get(*api, "/api/v1/alice/alicekey/currentstate")), (TStrings{S("A1"), S("A2")}));
}

TEST_F(CurrentStateApi, WithReuseTheWaitForMachinesHoldsNoDatabaseSession) {
  // pool_size 1: while alice's request waits out silent Q1, the only session serves bob's requests.
  TApiSettings settings = db->ApiSettings();
  settings.Mqtt = test::brokerSettings();
  settings.Database.PoolSize = 1;
  settings.Database.PoolWaitMs = 1000;
  const auto pooledOwner = NewServiceAPI(settings).Api;
  const TAPI& pooled = *pooledOwner;
  std::atomic<bool> done{false};
  // The thread is declared after the service and the flag it refers to, so its destructor joins it
  // before either is destroyed.
  std::jthread waiting([&] {
    EXPECT_EQ(serials(get(pooled, "/api/v1/alice/alicekey/currentstate")), (TStrings{S("A1"), S("A2")}));
    done = true;
  });
  int servedMeanwhile = 0;
  while (!done) {
    EXPECT_EQ(get(pooled, "/api/v1/bob/bobkey/info").ResponseNo, 200);
    // The flag is read again because alice's answer may arrive during bob's request; such a
    // request does not count as served meanwhile.
    if (!done) ++servedMeanwhile;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // At least four requests must finish during the wait. With 200 ms between them, the fourth
  // starts no sooner than 600 ms after the first.
  EXPECT_GT(servedMeanwhile, 3);
}

TEST_F(CurrentStateApi, AnEmptyMachineListAsksNoMachine) {
  // The watch exists before the request, so that it can see whatever the request publishes.
  test::TBrokerWatch watch;
  // No row has this serial, so the filter leaves nothing to ask although alice does have machines.
  const THttpResponse r = get(*api, "/api/v1/alice/alicekey/currentstate?serial=" + S("none"));
  EXPECT_EQ(r.ResponseNo, 200);
  ASSERT_TRUE(r.ContentStream.has_value());
  EXPECT_EQ(*r.ContentStream, "[]");
  // Other suites may publish on the same broker, so only topics with this suite's tag are held
  // against the request.
  for (const test::TSeenMessage& m : watch.seenUntilMarker())
    EXPECT_EQ(m.topic.find(kTag), std::string::npos) << "unexpected publication on " << m.topic;
}

TEST(CurrentStateApiOffline, ABrokerThatIsDownGivesAnEmptyArray) {
  WEBAPI_REQUIRE_PG();
  TPgTestDatabase db;
  db.Exec(
      "insert into tequipamento (tequipamento_id, tsensor_id) values (1, 'S1');"
      "insert into tsensor values ('S1');");
  TApiSettings settings = db.ApiSettings();
  settings.Mqtt.Fill("127.0.0.1", "", "", 1, false, "");  // nothing listens on port 1
  settings.Master = {kMasterUser, kMasterApi};
  const auto apiOwner = NewServiceAPI(settings).Api;
  const TAPI& api = *apiOwner;
  const THttpResponse r = get(api, kMaster + "currentstate");
  EXPECT_EQ(r.ResponseNo, 200);
  ASSERT_TRUE(r.ContentStream.has_value());
  // S1 is in the database and master access covers it, so the empty array comes from the broker
  // being away and not from an empty machine list.
  EXPECT_EQ(*r.ContentStream, "[]");
}

}  // namespace
}  // namespace webapi
