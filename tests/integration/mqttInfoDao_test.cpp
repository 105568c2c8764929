// The live-state exchange against the real mosquitto broker and the simulated fleet.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/fleet_sim.hpp"
#include "support/mqtt_watch.hpp"
#include "support/test_env.hpp"
#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.mqttWake.hpp"

namespace webapi::test {
namespace {

using std::chrono::milliseconds;
// Long enough that only the count of answers can end the wait: a test that depends on it would hang instead.
constexpr milliseconds kEndsOnlyByCount = std::chrono::hours(1);
constexpr milliseconds kShortWindow{600};

// The "serial" of every element of a result, which must be one valid JSON array.
std::vector<std::string> serialsOf(const std::string& result) {
  rapidjson::Document doc;
  doc.Parse(result.c_str(), result.size());
  EXPECT_FALSE(doc.HasParseError()) << result;
  EXPECT_TRUE(doc.IsArray()) << result;
  std::vector<std::string> serials;
  if (doc.HasParseError() || !doc.IsArray()) return serials;
  for (const auto& element : doc.GetArray()) {
    serials.push_back(element.IsObject() && element.HasMember("serial") && element["serial"].IsString()
                          ? element["serial"].GetString()
                          : "?");
  }
  return serials;
}

// Every exchange test runs over a broker session of its own per request, with and without the waker of its
// connection, and over the shared session: all must give the same document.
enum class TMode { PerRequest, Woken, Shared };

class MqttInfoDao : public ::testing::TestWithParam<TMode> {
 protected:
  void SetUp() override {
    WEBAPI_REQUIRE_MQTT();
    if (GetParam() == TMode::Woken) FWaker = std::make_unique<TMqttConnectWaker>();
  }
  // Every exchange ends what it began, or the waker would poke on for good.
  void TearDown() override {
    if (FWaker) {
      EXPECT_EQ(FWaker->Starting(), 0u);
    }
  }

  std::string ask(const TMachineList& asked, milliseconds window,
                  const TMQTTSettings& settings = brokerSettings()) {
    if (GetParam() != TMode::Shared)
      return TMQTTInfoDao(settings, window, &FDropped, FWaker.get()).GetCurrentState(asked);
    TMqttSharedSession session(settings, FDropped, window);
    EXPECT_TRUE(session.WaitReady(std::chrono::seconds(60)));
    return session.GetCurrentState(asked);
  }

  // Tests share one broker and may run side by side: every serial carries this test's own tag.
  std::string S(const std::string& name) const { return FTag + name; }
  std::vector<std::string> S(std::initializer_list<std::string> names) const {
    std::vector<std::string> serials;
    for (const auto& name : names) serials.push_back(S(name));
    return serials;
  }
  std::string list(std::initializer_list<std::string> names) const {
    std::string text;
    for (const auto& name : names) {
      // Two appends, not "," + S(name): GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
      if (!text.empty()) text += ',';
      text += S(name);
    }
    return text;
  }
  TMachineList machines(std::initializer_list<std::string> names) const {
    TMachineList list;
    for (const auto& name : names) list.emplace_back().Serial = S(name);
    return list;
  }
  std::unique_ptr<TFleetSim> fleet(std::vector<std::string> args) const {
    return std::make_unique<TFleetSim>(FEnv.host, FEnv.port, std::move(args));
  }

  const TMqttEnv FEnv;
  TLiveStateCounters FDropped;
  std::unique_ptr<TMqttConnectWaker> FWaker;
  const std::string FTag = "t" + randomMqttClientId().substr(0, 8) + "-";
};

INSTANTIATE_TEST_SUITE_P(Modes, MqttInfoDao,
                         ::testing::Values(TMode::PerRequest, TMode::Woken, TMode::Shared),
                         [](const auto& info) {
                           switch (info.param) {
                             case TMode::PerRequest:
                               return "PerRequest";
                             case TMode::Woken:
                               return "Woken";
                             case TMode::Shared:
                               break;
                           }
                           return "Shared";
                         });

TEST_P(MqttInfoDao, EmptyMachineListAnswersEmptyArrayAndAsksNothing) {
  TBrokerWatch watch;
  const auto sim = fleet({"--serials", list({"A"})});
  EXPECT_EQ(ask({}, kEndsOnlyByCount), "[]");
  for (const TSeenMessage& m : watch.seenUntilMarker()) {
    EXPECT_EQ(m.topic.find(FTag), std::string::npos) << "unexpected publication on " << m.topic;
  }
}

TEST_P(MqttInfoDao, AllAnsweredEndsAtTheLastAnswerInOrderOfArrival) {
  const auto fast = fleet({"--serials", list({"B", "C"})});
  const auto slow = fleet({"--serials", list({"A"}), "--delay-ms", "1000"});
  EXPECT_EQ(serialsOf(ask(machines({"A", "B", "C"}), kEndsOnlyByCount)), S({"B", "C", "A"}));
}

TEST_P(MqttInfoDao, FiveHundredMachinesAllAnswered) {
  const auto sim = fleet({"--count", "500", "--prefix", FTag});
  TMachineList list(500);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "%04zu", i + 1);
    list[i].Serial = FTag + number;
    expected.push_back(list[i].Serial);
  }
  std::vector<std::string> serials = serialsOf(ask(list, kEndsOnlyByCount));
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, expected);
}

TEST_P(MqttInfoDao, SilentMachineLeavesTheOthersAnswersAfterTheWindow) {
  const auto sim = fleet({"--serials", list({"A", "B", "C"}), "--silent", list({"B"})});
  EXPECT_EQ(serialsOf(ask(machines({"A", "B", "C"}), kShortWindow)), S({"A", "C"}));
}

// Answers that must be neither served nor counted: a machine's second answer, a retained message, one over
// the size cap. Each time the machine's own answer (or another machine's) comes later: had the dropped one
// counted, the wait would have ended without it, or it would have been dropped as a repeat.
TEST_P(MqttInfoDao, RepeatedRetainedAndOversizedAnswersAreDropped) {
  TBrokerWatch watch;
  watch.publish("/IoT/" + S("R") + "/JSON", R"([{"serial":"forged"}])", true);
  const std::string big = R"([{"serial":"big","pad":")" + std::string(3000, 'x') + R"("}])";
  const auto fast =
      fleet({"--serials", list({"A", "R"}), "--double", list({"A"}), "--answer", S("O") + "=" + big});
  const auto slow = fleet({"--serials", list({"L", "O"}), "--delay-ms", "1000"});
  TMQTTSettings capped = brokerSettings();
  capped.MaxAnswerBytes = 1000;
  const auto oversized = FDropped.OversizedAnswers.load();
  // A, listed twice, is asked once and served once.
  EXPECT_EQ(serialsOf(ask(machines({"A", "L", "A"}), kEndsOnlyByCount, capped)), S({"A", "L"}));
  EXPECT_EQ(serialsOf(ask(machines({"R"}), kEndsOnlyByCount, capped)), S({"R"}));
  EXPECT_EQ(serialsOf(ask(machines({"O"}), kEndsOnlyByCount, capped)), S({"O"}));
  EXPECT_EQ(FDropped.OversizedAnswers.load(), oversized + 1);
  EXPECT_GE(FDropped.RetainedAnswers.load(), 1u);
  watch.publish("/IoT/" + S("R") + "/JSON", "", true);  // clears the retained message
}

// The request's answers together stay within max_state_bytes: B and C fit alone but not together, O never.
// A dropped answer ends the wait for its machine, so the count still ends the exchange, even when the last
// answer to come (O's, sent later) is the one dropped.
TEST_P(MqttInfoDao, AnswersBeyondTheRequestCapAreDroppedAndCounted) {
  const auto answer = [](const std::string& serial, std::size_t pad) {
    return serial + R"(=[{"serial":")" + serial + R"(","pad":")" + std::string(pad, 'x') + R"("}])";
  };
  const auto sim =
      fleet({"--serials", list({"A"}), "--answer", answer(S("B"), 1200), "--answer", answer(S("C"), 1200)});
  const auto late = fleet({"--delay-ms", "500", "--answer", answer(S("O"), 3000)});
  TMQTTSettings capped = brokerSettings();
  capped.MaxStateBytes = 2000;
  const auto dropped = FDropped.OverRequestCap.load();
  const std::vector<std::string> got =
      serialsOf(ask(machines({"A", "B", "C", "O"}), kEndsOnlyByCount, capped));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_NE(std::find(got.begin(), got.end(), S("A")), got.end());
  EXPECT_EQ(std::count(got.begin(), got.end(), S("O")), 0);
  EXPECT_EQ(FDropped.OverRequestCap.load(), dropped + 2);
}

// Serials that cannot name a topic level are never asked: no wildcard PUBLISH or filter that would make the
// broker close the session, and no wait for machines that cannot answer.
TEST_P(MqttInfoDao, UnaskableSerialsAreLeftOut) {
  TBrokerWatch watch;
  const auto sim = fleet({"--serials", list({"A"})});
  TMachineList asked = machines({"P+", "A", "H#", "s/l"});
  asked.emplace_back().Serial = "";
  EXPECT_EQ(serialsOf(ask(asked, kEndsOnlyByCount)), S({"A"}));
  for (const TSeenMessage& m : watch.seenUntilMarker())
    if (m.topic.find(FTag) != std::string::npos) {
      EXPECT_TRUE(m.topic.starts_with("/IoT/" + S("A") + "/")) << m.topic;
    }
}

TEST_P(MqttInfoDao, LateAnswerIsIgnored) {
  TBrokerWatch watch;
  const auto fast = fleet({"--serials", list({"A"})});
  const auto slow = fleet({"--serials", list({"B"}), "--delay-ms", "1500"});
  auto asked = std::make_unique<TMachineList>(machines({"A", "B"}));
  const std::string result = ask(*asked, kShortWindow);
  asked.reset();  // the caller may drop its list once the exchange is over
  ASSERT_TRUE(watch.waitFor("/IoT/" + S("B") + "/JSON"));
  EXPECT_EQ(serialsOf(result), S({"A"}));
}

TEST_P(MqttInfoDao, RequestsAreEmptyQos0NotRetainedAndInListOrder) {
  TBrokerWatch watch;
  const auto sim = fleet({"--serials", list({"C", "A", "B"})});
  EXPECT_EQ(serialsOf(ask(machines({"C", "A", "B"}), kEndsOnlyByCount)).size(), 3u);
  std::vector<std::string> requested;
  for (const TSeenMessage& m : watch.seenUntilMarker()) {
    if (m.topic.find(FTag) == std::string::npos || !m.topic.ends_with("/GET")) continue;
    requested.push_back(m.topic);
    EXPECT_EQ(m.payload.size(), 0u) << m.topic;
    EXPECT_EQ(m.qos, 0) << m.topic;
    EXPECT_FALSE(m.retained) << m.topic;
  }
  EXPECT_EQ(requested, (std::vector<std::string>{"/IoT/" + S("C") + "/GET", "/IoT/" + S("A") + "/GET",
                                                 "/IoT/" + S("B") + "/GET"}));
}

TEST_P(MqttInfoDao, AnswersThatAreNotArraysCountButAddNothing) {
  // Every machine answers, so the wait ends by count: the non-array answers were counted.
  const std::string padded = "\n [ {\"serial\":\"" + S("D1") + "\"} , {\"serial\":\"" + S("D2") + "\"} ] \t";
  const auto sim = fleet({"--serials", list({"A"}), "--answer", S("B") + "=not json", "--answer",
                          S("C") + "=[]", "--answer", S("D") + "=" + padded, "--answer",
                          S("E") + "=[{\"serial\":", "--answer", S("F") + "={\"serial\":\"F\"}"});
  EXPECT_EQ(serialsOf(ask(machines({"A", "B", "C", "D", "E", "F"}), kEndsOnlyByCount)), S({"A", "D1", "D2"}));
}

TEST_P(MqttInfoDao, EmptyPayloadDoesNotCount) {
  // G first answers with an empty payload, then with its state: had the empty one counted, the state would
  // have been dropped as a repeat.
  const auto fast = fleet({"--serials", list({"A"}), "--answer", S("G") + "="});
  const auto slow = fleet({"--serials", list({"G"}), "--delay-ms", "1000"});
  EXPECT_EQ(serialsOf(ask(machines({"A", "G"}), kEndsOnlyByCount)), S({"A", "G"}));
}

TEST(MqttInfoDaoWithoutBroker, BrokerDownGivesEmptyArrayWithoutError) {
  TMQTTSettings settings;
  settings.Fill("127.0.0.1", "", "", unusedLoopbackPort(), false, "");
  TMachineList list(2);
  list[0].Serial = "S1";
  list[1].Serial = "S2";
  for (const bool useSsl : {false, true}) {
    settings.UseSSL = useSsl;
    TMQTTInfoDao dao(settings, kEndsOnlyByCount);
    EXPECT_EQ(dao.GetCurrentState(list), "[]") << "ssl " << useSsl;
  }
}

// What the admin listener's metrics see of the exchange: asked, answered, a time-out, a broker that is away.
TEST_P(MqttInfoDao, MetricsCountAskedAnsweredTimeoutsAndConnectFailures) {
  if (GetParam() == TMode::Shared) GTEST_SKIP() << "the shared session keeps counters of its own";
  TLiveStateCounters m;
  const auto count = [&m] {
    return std::vector<std::uint64_t>{m.MachinesAsked.load(), m.MachinesAnswered.load(), m.Timeouts.load(),
                                      m.ConnectFailures.load()};
  };
  const auto sim = fleet({"--serials", list({"A", "B", "C"}), "--silent", list({"B"})});
  auto before = count();
  TMQTTInfoDao(brokerSettings(), kShortWindow, &m, FWaker.get()).GetCurrentState(machines({"A", "B", "C"}));
  EXPECT_EQ(count(), (std::vector<std::uint64_t>{before[0] + 3, before[1] + 2, before[2] + 1, before[3]}));

  before = count();
  TMQTTInfoDao(brokerSettings(), kEndsOnlyByCount, &m, FWaker.get()).GetCurrentState(machines({"A", "C"}));
  EXPECT_EQ(count(), (std::vector<std::uint64_t>{before[0] + 2, before[1] + 2, before[2], before[3]}));

  TMQTTSettings away = brokerSettings();
  away.Port = 1;  // nothing listens there
  before = count();
  EXPECT_EQ(
      TMQTTInfoDao(away, TMQTTInfoDao::kAnswerWindow, &m, FWaker.get()).GetCurrentState(machines({"A"})),
      "[]");
  EXPECT_EQ(count(), (std::vector<std::uint64_t>{before[0], before[1], before[2], before[3] + 1}));
}

// The waker needs no broker: its peer is its own. It pokes while a connection is starting, from the first
// Begin to the last End, and never otherwise.
TEST(MqttConnectWaker, PokesItsConnectionOnlyWhileConnectionsStart) {
  using namespace std::chrono_literals;
  TMqttConnectWaker waker;
  ASSERT_TRUE(waker.Active());
  const auto quiet = [&waker] {
    const std::uint64_t before = waker.Pokes();
    std::this_thread::sleep_for(60ms);
    return waker.Pokes() == before;
  };
  EXPECT_TRUE(quiet());
  waker.Begin();
  waker.Begin();
  waker.End();
  const std::uint64_t begun = waker.Pokes();
  EXPECT_TRUE(eventually([&] { return waker.Pokes() >= begun + 3; }, 10s, 5ms));
  waker.End();
  std::this_thread::sleep_for(100ms);  // a poke already due may still go
  EXPECT_TRUE(quiet());
  EXPECT_TRUE(waker.Active());
}

}  // namespace
}  // namespace webapi::test
