// The event streams' watcher against real mosquitto brokers and the simulated fleet: one ask per machine per
// round whatever the number of feeds, conflated feeds, silent machines across a broker restart.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_fleet.hpp"
#include "support/fleet_sim.hpp"
#include "support/mqtt_watch.hpp"
#include "support/test_env.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.mqttWatch.hpp"

namespace webapi::test {
namespace {

using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;
using TSteady = std::chrono::steady_clock;

// Only a guard against a hang, never a measure of speed.
constexpr auto kHangGuard = 60s;

std::string serialOf(const std::string& line) {
  rapidjson::Document doc;
  doc.Parse(line.c_str(), line.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("serial") || !doc["serial"].IsString())
    return "(invalid)";
  return doc["serial"].GetString();
}

// What a feed told last of each machine: "state" or "silent".
using TLast = std::map<std::string, std::string>;

// Reads the feed until Done holds for what it told (or the guard runs out); returns the changes it read.
template <class TDone>
std::size_t readUntil(IStateFeed& feed, TLast& last, TDone done) {
  std::size_t changes = 0;
  const auto guard = TSteady::now() + kHangGuard;
  while (!done(last) && TSteady::now() < guard) {
    for (const IStateFeed::TChange& change : feed.Next(TSteady::now() + 200ms, 0ms)) {
      ++changes;
      for (const std::string& line : *change.Lines) last[serialOf(line)] = change.Silent ? "silent" : "state";
    }
  }
  return changes;
}

TEST(MqttWatcher, ManyFeedsOnTheSameMachinesCostOneAskPerMachinePerRound) {
  WEBAPI_REQUIRE_MQTT();
  const std::string tag = std::string("w").append(randomMqttClientId().substr(0, 8)).append("-");
  const TStrings serials = {tag + "A", tag + "B", tag + "C"};
  TFleetSim sim(TMqttEnv().host, TMqttEnv().port,
                {"--serials", serials[0] + "," + serials[1] + "," + serials[2]});
  TBrokerWatch broker;
  TMQTTSettings settings = brokerSettings();
  settings.SharedSession = true;
  constexpr std::size_t kFeeds = 50;
  constexpr auto kInterval = 200ms;
  settings.PushIntervalMs = kInterval.count();
  TMqttLiveState live(settings, kFeeds);
  ASSERT_TRUE(live.Session->WaitReady(kHangGuard)) << live.Session->Ready();
  TMqttWatcher& watcher = *live.Watcher;
  const auto started = TSteady::now();
  std::vector<std::shared_ptr<IStateFeed>> feeds;
  for (std::size_t i = 0; i < kFeeds; ++i)
    feeds.push_back(watcher.Watch({serials[i % 3], serials[0], serials[1], serials[2]}));
  for (const auto& feed : feeds) {
    ASSERT_NE(feed, nullptr);
    TLast last;
    readUntil(*feed, last, [](const TLast& l) { return l.size() == 3; });
    EXPECT_EQ(last, (TLast{{serials[0], "state"}, {serials[1], "state"}, {serials[2], "state"}}));
  }
  // Beyond the most streams: refused, until one goes.
  EXPECT_EQ(watcher.Watch({serials[0]}), nullptr);
  EXPECT_EQ(watcher.Counters().Refused.load(), 1u);
  EXPECT_EQ(watcher.Counters().OpenStreams.load(), kFeeds);

  // A feed not read for several rounds holds one change per machine, the latest; the ones it missed are
  // counted as skipped.
  std::this_thread::sleep_for(5 * kInterval);
  const auto held = feeds.front()->Next(TSteady::now(), 0ms);
  EXPECT_LE(held.size(), 3u);
  EXPECT_GT(watcher.Counters().StatesSkipped.load(), 0u);
  // A drained feed hears of the next round: one change per machine, however the answers spread over time
  // (under a sanitizer they may come further apart than the settling waits).
  feeds[1]->Next(TSteady::now(), 0ms);
  TLast next;
  readUntil(*feeds[1], next, [](const TLast& l) { return l.size() == 3; });
  EXPECT_EQ(next, (TLast{{serials[0], "state"}, {serials[1], "state"}, {serials[2], "state"}}));

  // Answers of this round serve a currentstate request; a machine nobody watches sends it to the broker.
  const std::optional<std::string> recent = watcher.Recent(machinesOf({serials[2], serials[0], serials[2]}));
  ASSERT_TRUE(recent.has_value());
  rapidjson::Document doc;
  doc.Parse(recent->c_str());
  ASSERT_TRUE(doc.IsArray()) << *recent;
  EXPECT_EQ(doc.Size(), 2u) << *recent;
  EXPECT_FALSE(watcher.Recent(machinesOf({serials[0], tag + "nobody"})).has_value());

  // However many feeds: one request per machine per round (and one when the first feed opened).
  const std::vector<TSeenMessage> seen = broker.seenUntilMarker();
  const double rounds = std::chrono::duration<double>(TSteady::now() - started) / kInterval;
  std::size_t asked = 0;
  for (const TSeenMessage& m : seen)
    if (m.topic.starts_with("/IoT/" + tag) && m.topic.ends_with("/GET")) ++asked;
  EXPECT_GE(asked, 3u);
  EXPECT_LE(asked, static_cast<std::size_t>(3 * (rounds + 2))) << rounds << " rounds";
  EXPECT_EQ(watcher.Counters().Asks.load(), asked);

  feeds.pop_back();
  EXPECT_EQ(watcher.Counters().OpenStreams.load(), kFeeds - 1);
  const auto another = watcher.Watch({serials[0]});
  ASSERT_NE(another, nullptr);
  // Its snapshot is at hand: the machine's state comes at once.
  EXPECT_EQ(another->Next(TSteady::now(), 0ms).size(), 1u);
  // Woken, a feed answers at once from then on.
  another->Wake();
  const auto woken = TSteady::now();
  EXPECT_TRUE(another->Next(woken + kHangGuard, 10ms).empty());
  EXPECT_LT(TSteady::now() - woken, kHangGuard);
}

TEST(MqttWatcher, MachinesGoSilentWhileTheBrokerIsAwayAndTheirStatesComeBackAfter) {
  TBrokerAndFleet broker("R1,R2");
  if (!broker.Running()) GTEST_SKIP() << "needs mosquitto";
  TMQTTSettings settings = broker.Settings;
  settings.PushIntervalMs = 100;
  settings.SilentAfterMs = 500;
  auto live = std::make_unique<TMqttLiveState>(settings, 10);
  ASSERT_TRUE(live->Session->WaitReady(kHangGuard)) << live->Session->Ready();
  const auto feed = live->Watcher->Watch({"R1", "R2", "R9"});
  ASSERT_NE(feed, nullptr);
  TLast last;
  const auto all = [](const char* kind) {
    return [kind](const TLast& l) { return l == TLast{{"R1", kind}, {"R2", kind}}; };
  };
  readUntil(*feed, last, all("state"));
  EXPECT_EQ(last, (TLast{{"R1", "state"}, {"R2", "state"}}));

  broker.Stop();
  readUntil(*feed, last, all("silent"));
  EXPECT_EQ(last, (TLast{{"R1", "silent"}, {"R2", "silent"}}));

  ASSERT_TRUE(broker.Start());
  readUntil(*feed, last, all("state"));
  EXPECT_EQ(last, (TLast{{"R1", "state"}, {"R2", "state"}}));

  // A feed that outlives its watcher ends: it answers at once, with nothing.
  live.reset();
  const auto asked = TSteady::now();
  EXPECT_TRUE(feed->Next(asked + kHangGuard, 10ms).empty());
  EXPECT_LT(TSteady::now() - asked, kHangGuard);
}

}  // namespace
}  // namespace webapi::test
