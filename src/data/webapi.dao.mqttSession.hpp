#pragma once
// One broker session for the whole process ([mqtt] shared_session=1): requests register the machines they
// wait for, ask them, and each answer reaches every request waiting for that machine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webapi.dao.mqttInfo.hpp"

namespace webapi {

class TMqttSharedSession {
 public:
  // Subscribes to every answer topic with one wildcard filter, so a request costs only its requests' PUBLISH
  // packets, never a SUBSCRIBE round trip.
  static constexpr const char* kAnswerFilter = "/IoT/+/JSON";
  // Reconnection waits: doubled after each failed attempt from the first up to the last.
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLastRetry{2000};
  // A machine asked by one request and not answered yet is not asked again by the next one for this long: its
  // answer reaches both. Concurrent requests for the same machines then cost one request and one answer each.
  static constexpr std::chrono::milliseconds kAskAgainAfter{1000};

  struct TCounters {
    std::atomic<std::uint64_t> MachinesAsked{0};
    std::atomic<std::uint64_t> MachinesAnswered{0};
    std::atomic<std::uint64_t> Timeouts{0};
    // Requests answered "[]" at once because the session was down.
    std::atomic<std::uint64_t> BrokerAway{0};
    std::atomic<std::uint64_t> Connects{0};
  };

  // Connects in the background and keeps reconnecting until destroyed; never throws when the broker is
  // away. Dropped answers are counted in Dropped, which must outlive the session.
  TMqttSharedSession(const TMQTTSettings& Settings, TLiveStateCounters& Dropped,
                     std::chrono::milliseconds AnswerWindow = TMQTTInfoDao::kAnswerWindow);
  ~TMqttSharedSession();
  TMqttSharedSession(const TMqttSharedSession&) = delete;
  TMqttSharedSession& operator=(const TMqttSharedSession&) = delete;

  // The same document as TMQTTInfoDao::GetCurrentState for these machines; "[]" at once while the session is
  // down.
  std::string GetCurrentState(const TMachineList& Machines);
  // Empty while the session stands with its subscription acknowledged, else why not.
  std::string Ready() const;
  // Waits until the session stands (tests and start-up); false when it did not within Timeout.
  bool WaitReady(std::chrono::milliseconds Timeout) const;
  const TCounters& Counters() const { return FCounters; }

 private:
  struct TWaiter;
  void run();
  bool connectAndSubscribe();
  void onMessage(std::shared_ptr<const mqtt::message> Message);
  void onConnectionLost();
  // Ends every registered request with what it has; FLock held.
  void breakWaitersLocked();

  const TMQTTSettings FSettings;
  const std::chrono::milliseconds FAnswerWindow;
  TLiveStateCounters& FDropped;
  TCounters FCounters;

  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  bool FStopping = false;
  bool FReady = false;
  bool FLost = false;
  std::string FDownReason = "not connected yet";
  struct TMachine {
    std::vector<TWaiter*> Waiters;
    // When it was last asked without an answer since; unset once it answered.
    std::chrono::steady_clock::time_point AskedAt{};
  };
  // The requests waiting for each machine, by serial.
  std::unordered_map<std::string, TMachine> FWaiting;

  std::unique_ptr<mqtt::async_client> FClient;
  // Declared last: stopped and joined before the client and the state above go.
  std::jthread FThread;
};

// The live-state exchange's part that lives as long as the process: the per-request exchanges' counters and,
// with [mqtt] shared_session=1, the one shared session.
struct TMqttLiveState {
  explicit TMqttLiveState(const TMQTTSettings& Settings);
  TLiveStateCounters Counters;
  std::unique_ptr<TMqttSharedSession> Session;
};

}  // namespace webapi
