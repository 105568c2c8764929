// The shared broker session under concurrent requests and across a broker restart, against real mosquitto
// brokers and the simulated fleet.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/broker_fleet.hpp"
#include "support/fleet_sim.hpp"
#include "support/mqtt_watch.hpp"
#include "support/test_env.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.service.admin.hpp"

namespace webapi::test {
namespace {

using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// The serials of a result, sorted; "(invalid)" when it is not a JSON array of objects with a serial.
TStrings sortedSerials(const std::string& result) {
  rapidjson::Document doc;
  doc.Parse(result.c_str(), result.size());
  if (doc.HasParseError() || !doc.IsArray()) return {"(invalid)"};
  TStrings serials;
  for (const auto& e : doc.GetArray())
    serials.push_back(e.IsObject() && e.HasMember("serial") && e["serial"].IsString()
                          ? e["serial"].GetString()
                          : "(invalid)");
  std::sort(serials.begin(), serials.end());
  return serials;
}

TEST(MqttInfoSharedSession, ConcurrentRequestsOnOverlappingMachinesEachGetEveryMachineOnce) {
  WEBAPI_REQUIRE_MQTT();
  // Appended, not "o" + ...: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
  const std::string tag = std::string("o").append(randomMqttClientId().substr(0, 8)).append("-");
  TStrings all;
  for (const char* name : {"A", "B", "C", "D", "E", "F"}) all.push_back(tag + name);
  // A and C answer every request twice; every request of every thread makes each machine answer, so each
  // request also sees the answers to the others'.
  TFleetSim sim(
      TMqttEnv().host, TMqttEnv().port,
      {"--serials", all[0] + "," + all[1] + "," + all[2] + "," + all[3] + "," + all[4] + "," + all[5],
       "--double", all[0] + "," + all[2], "--delay-ms", "50"});
  TLiveStateCounters dropped;
  TMqttSharedSession session(brokerSettings(), dropped, 30s);
  ASSERT_TRUE(session.WaitReady(60s)) << session.Ready();
  constexpr int kThreads = 8, kRounds = 3;
  std::vector<std::vector<TStrings>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Four machines from a starting point of its own: every pair of threads shares some.
          TStrings asked;
          for (int i = 0; i < 4; ++i) asked.push_back(all[(t + round + i) % all.size()]);
          got[t].push_back(sortedSerials(session.GetCurrentState(machinesOf(asked))));
          std::sort(asked.begin(), asked.end());
          got[t].push_back(asked);
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t i = 0; i < got[t].size(); i += 2) EXPECT_EQ(got[t][i], got[t][i + 1]) << "thread " << t;
  EXPECT_EQ(session.Counters().Timeouts.load(), 0u);
}

TEST(MqttInfoSharedSession, ABrokerRestartUnderLoadLosesTheSessionAndItComesBack) {
  TBrokerAndFleet broker("R1,R2");
  if (!broker.Running()) GTEST_SKIP() << "needs mosquitto";
  const auto live = std::make_shared<TMqttLiveState>(broker.Settings);
  TMqttSharedSession& session = *live->Session;
  TApiSettings checked;
  checked.Admin.ReadyBroker = true;
  const TAdminProbes probes = ServiceProbes(
      checked, [] { return false; }, [] { return std::string(); }, live);
  ASSERT_TRUE(session.WaitReady(60s)) << session.Ready();
  EXPECT_EQ(probes.Broker(), "");

  // Requests keep coming all along; each answer holds each machine at most once, whatever happens below.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, malformed{0};
  std::vector<std::jthread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&] {
      while (!stop) {
        const TStrings serials = sortedSerials(session.GetCurrentState(machinesOf({"R1", "R2"})));
        if (serials == TStrings{"R1", "R2"}) {
          ++answered;
        } else if (!serials.empty() && serials != TStrings{"R1"} && serials != TStrings{"R2"}) {
          ++malformed;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  const auto waitUntil = [](auto condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  };
  EXPECT_TRUE(waitUntil([&] { return answered > 10; }));

  broker.Stop();
  EXPECT_TRUE(waitUntil([&] { return !session.Ready().empty(); }));
  EXPECT_NE(probes.Broker(), "");
  EXPECT_EQ(session.GetCurrentState(machinesOf({"R1"})), "[]");

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(session.WaitReady(60s)) << session.Ready();
  EXPECT_EQ(probes.Broker(), "");
  const int before = answered;
  EXPECT_TRUE(waitUntil([&] { return answered > before + 10; }));
  stop = true;
  load.clear();
  EXPECT_EQ(malformed, 0);
  EXPECT_GE(session.Counters().Connects.load(), 2u);
  EXPECT_GE(session.Counters().BrokerAway.load(), 1u);
}

}  // namespace
}  // namespace webapi::test
