// The MQTT part of one currentstate request for 10, 100 and 500 answering machines: a fresh TMQTTInfoDao
// connects, subscribes, asks every machine, collects and joins the answers, disconnects and is released
// (BM_CurrentState). The yardstick is the same exchange on a bare Paho client that only counts the answers
// (BM_BarePaho): the ratio is what our layer adds. BM_CurrentStateWoken adds the waker of the exchange's
// connection (TMqttConnectWaker), as the service runs it. BM_SharedSession runs the exchange over one
// long-lived TMqttSharedSession ([mqtt] shared_session=1). Median and p99 over the repetitions, wall time;
// after_last_ms is the time from the last machine's answer (seen by a watching client on the same broker) to
// the result.
//
// Needs a broker with tools/fleet-sim playing SIM0001..SIM0500 on it: WEBAPI_BENCH_MQTT_HOST / PORT (else
// WEBAPI_TEST_MQTT_*), as bench/mqttCurrentState.sh provides.
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttSession.hpp"
#include "webapi.dao.mqttWake.hpp"

namespace {

using namespace webapi;

std::string env(const char* name, const char* fallbackName) {
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(fallbackName); v != nullptr && *v != '\0') return v;
  return "";
}

TMQTTSettings broker() {
  TMQTTSettings s;
  const std::string port = env("WEBAPI_BENCH_MQTT_PORT", "WEBAPI_TEST_MQTT_PORT");
  s.Fill(env("WEBAPI_BENCH_MQTT_HOST", "WEBAPI_TEST_MQTT_HOST"), "", "", port.empty() ? 0 : std::stoi(port),
         false, "");
  return s;
}

TMachineList fleet(std::size_t n) {
  TMachineList list(n);
  for (std::size_t i = 0; i < n; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "SIM%04zu", i + 1);
    list[i].Serial = serial;
  }
  return list;
}

double p99(const std::vector<double>& samples) {
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// A client that watches every answer on the broker and notes when the last one arrived.
class TAnswerWatch {
 public:
  explicit TAnswerWatch(const TMQTTSettings& settings)
      : FClient("tcp://" + settings.Hostname + ":" + std::to_string(settings.Port), randomMqttClientId(),
                mqtt::create_options(MQTTVERSION_3_1_1, 1000000)) {
    FClient.set_message_callback([this](mqtt::const_message_ptr) {
      FLast.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    });
    FClient.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    FClient.subscribe("/IoT/+/JSON", 0)->wait();
  }
  // Milliseconds from the last answer seen to `end`.
  double msBefore(std::chrono::steady_clock::time_point end) const {
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(FLast.load(std::memory_order_relaxed))};
    return std::chrono::duration<double, std::milli>(end - last).count();
  }

 private:
  mqtt::async_client FClient;
  std::atomic<std::chrono::steady_clock::rep> FLast{0};
};

// Runs `ask` once per iteration and checks every machine answered; notes how long after the last answer the
// result was there.
template <typename TAsk>
void measure(benchmark::State& state, const TMQTTSettings& settings, std::size_t machines, TAsk ask) {
  TAnswerWatch watch(settings);
  std::size_t answered = 0;
  double afterLast = 0;
  for (auto _ : state) {
    std::string result = ask();
    afterLast = watch.msBefore(std::chrono::steady_clock::now());
    answered = static_cast<std::size_t>(std::count(result.begin(), result.end(), '{'));
    benchmark::DoNotOptimize(result);
  }
  state.counters["after_last_ms"] = afterLast;
  // Every machine must have answered, or the figure would include the 5 s window.
  if (answered != machines) state.SkipWithError("not every machine answered: is fleet-sim running?");
}

// A fresh exchange per repetition, beside `waker` when given.
void currentState(benchmark::State& state, TMqttConnectWaker* waker) {
  const TMQTTSettings settings = broker();
  const TMachineList machines = fleet(static_cast<std::size_t>(state.range(0)));
  measure(state, settings, machines.size(), [&] {
    TMQTTInfoDao dao(settings, TMQTTInfoDao::kAnswerWindow, nullptr, waker);
    return dao.GetCurrentState(machines);
  });
}

void BM_CurrentState(benchmark::State& state) {
  currentState(state, nullptr);
}

// The same exchange beside the waker of its connection, as the service runs it: the library's network
// threads then run throughout, and a connection is taken up within milliseconds of its start.
void BM_CurrentStateWoken(benchmark::State& state) {
  TMqttConnectWaker waker;
  if (!waker.Active()) {
    state.SkipWithError("the waker could not connect to its peer");
    return;
  }
  currentState(state, &waker);
}

void BM_SharedSession(benchmark::State& state) {
  const TMQTTSettings settings = broker();
  const TMachineList machines = fleet(static_cast<std::size_t>(state.range(0)));
  TLiveStateCounters dropped;
  TMqttSharedSession session(settings, dropped);
  if (!session.WaitReady(std::chrono::seconds(10))) {
    state.SkipWithError("no session with the broker");
    return;
  }
  measure(state, settings, machines.size(), [&] { return session.GetCurrentState(machines); });
}

void BM_BarePaho(benchmark::State& state) {
  const TMQTTSettings settings = broker();
  const TMachineList machines = fleet(static_cast<std::size_t>(state.range(0)));
  const std::string uri = "tcp://" + settings.Hostname + ":" + std::to_string(settings.Port);
  for (auto _ : state) {
    mqtt::async_client client(
        uri, randomMqttClientId(),
        mqtt::create_options(MQTTVERSION_3_1_1, static_cast<int>(machines.size()) + 100));
    std::mutex lock;
    std::condition_variable done;
    std::size_t count = 0;
    client.set_message_callback([&](mqtt::const_message_ptr) {
      std::lock_guard guard(lock);
      if (++count == machines.size()) done.notify_all();
    });
    client
        .connect(
            mqtt::connect_options_builder().clean_session(true).mqtt_version(MQTTVERSION_3_1_1).finalize())
        ->wait();
    std::vector<std::string> topics;
    for (const TMachineInfo& m : machines) topics.push_back("/IoT/" + m.Serial + "/JSON");
    client.subscribe(mqtt::string_collection::create(topics), std::vector<int>(machines.size(), 0))->wait();
    for (const TMachineInfo& m : machines) client.publish("/IoT/" + m.Serial + "/GET", "", 0, 0, false);
    std::unique_lock wait(lock);
    if (!done.wait_for(wait, std::chrono::seconds(5), [&] { return count == machines.size(); })) {
      state.SkipWithError("not every machine answered: is fleet-sim running?");
      break;
    }
    wait.unlock();
    client.disconnect()->wait();
  }
}

void configure(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Arg(500);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(60);
  b->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_CurrentState)->Apply(configure);
BENCHMARK(BM_CurrentStateWoken)->Apply(configure);
BENCHMARK(BM_BarePaho)->Apply(configure);
BENCHMARK(BM_SharedSession)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
