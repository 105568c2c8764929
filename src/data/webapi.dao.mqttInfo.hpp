#pragma once
// Asks a list of machines for their live state over the MQTT broker and joins their answers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "webapi.ds.machineInfo.hpp"
#include "webapi.ds.settings.hpp"
#include "webapi.metrics.hpp"

namespace mqtt {
class async_client;
}

namespace webapi {

// What the exchanges of one service saw, kept by whoever makes them (the DAO factory) and read for /metrics.
struct TLiveStateStats {
  TCounter ConnectFailures;   // requests whose broker connection failed
  TCounter MachinesAsked;     // machines asked for their live state
  TCounter MachinesAnswered;  // machines whose live state arrived in time
  TCounter Timeouts;          // requests that ended with machines still silent
};

class TMQTTInfoDao {
 public:
  // The longest wait for the answers, and the slice in which that wait looks for the end of the exchange.
  static constexpr std::chrono::milliseconds kAnswerWindow{5000};
  static constexpr std::chrono::milliseconds kWaitSlice{200};
  // The longest wait for the broker's acceptance: the connection time-out plus one more slice.
  static constexpr std::chrono::milliseconds kConnectWindow{5000 + 200};

  // Starts connecting to the broker; never throws when the broker is away. Tests shorten or stretch the
  // window. Stats, when given, outlives the object and counts its exchange.
  explicit TMQTTInfoDao(const TMQTTSettings& MQTTSettings,
                        std::chrono::milliseconds answerWindow = kAnswerWindow,
                        TLiveStateStats* Stats = nullptr);
  ~TMQTTInfoDao();
  TMQTTInfoDao(const TMQTTInfoDao&) = delete;
  TMQTTInfoDao& operator=(const TMQTTInfoDao&) = delete;

  // The answers of the machines as the text of one JSON array; "[]" when nothing was collected.
  // Called at most once per object.
  std::string GetCurrentState(const TMachineList& Machines);

 private:
  class TListener;
  using TClock = std::chrono::steady_clock;

  void MqttConnectFinished();
  void MqttSubscriptionAcknowledged(bool Granted);
  void MqttPublishReceived(const std::string& Payload);
  void MqttConnectionLost();
  bool waitForConnection();
  void WaitForAnswers(std::unique_lock<std::mutex>& lock);
  void publishRequests();
  void disconnect();

  // Everything the client's callback thread touches is guarded by FLock and outlives the client.
  std::mutex FLock;
  std::condition_variable FSyncEvent;
  std::size_t FReceivedJSONCount = 0;
  std::string FCurrentStateResult;
  const TMachineList* FMachines = nullptr;
  bool FStopReceiving = false;
  bool FConnectFinished = false;
  bool FSubscriptionAcknowledged = false;
  bool FExchangeBroken = false;
  TClock::time_point FCreated;
  std::chrono::milliseconds FAnswerWindow;
  TLiveStateStats* FStats;

  std::unique_ptr<TListener> FConnectListener;
  std::unique_ptr<TListener> FSubscribeListener;
  // Declared last so it is destroyed first: no callback of the client can outlive the state above.
  std::unique_ptr<mqtt::async_client> FMqttClient;
};

// A client identifier of 23 characters drawn from the digits and the ASCII letters.
std::string randomMqttClientId();

}  // namespace webapi
