#pragma once
// One broker session for the whole process ([mqtt] shared_session=1): requests register the machines they
// wait for, ask them, and each answer reaches every request waiting for that machine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // Asks these machines without waiting, but not those asked less than kAskAgainAfter ago that have not
  // answered since; how many were asked (0 while the session is down).
  std::size_t Ask(const std::vector<std::string>& Serials);
  // Hears every admitted answer (the event streams' watcher), on the client's callback thread and under the
  // session's lock: it must be quick and never call the session. Empty: none. Once set to empty, it is
  // never called again.
  using TTap = std::function<void(std::string_view Serial, const mqtt::message& Answer)>;
  void SetTap(TTap Tap);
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
  TTap FTap;

  std::unique_ptr<mqtt::async_client> FClient;
  // Declared last: stopped and joined before the client and the state above go.
  std::jthread FThread;
};

class TMqttWatcher;
class TMqttConnectWaker;

// The live-state exchange's part that lives as long as the process: the per-request exchanges' counters and,
// with [mqtt] shared_session=1, the one shared session and, when event streams are on (MaxStreams > 0),
// the watcher that feeds them.
struct TMqttLiveState {
  explicit TMqttLiveState(const TMQTTSettings& Settings, std::size_t MaxStreams = 0);
  ~TMqttLiveState();
  // What hastens the per-request exchanges' connections, made at the first one; nullptr with the shared
  // session, which has none.
  TMqttConnectWaker* ConnectWaker();
  TLiveStateCounters Counters;

 private:
  std::once_flag FWakerOnce;
  std::unique_ptr<TMqttConnectWaker> FWaker;

 public:
  std::unique_ptr<TMqttSharedSession> Session;
  std::unique_ptr<TMqttWatcher> Watcher;  // declared last: it goes before the session it uses
};

}  // namespace webapi
