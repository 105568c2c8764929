#pragma once
// Asks a list of machines for their live state over the MQTT broker and joins their answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "webapi.ds.machineInfo.hpp"
#include "webapi.ds.settings.hpp"

namespace mqtt {
class async_client;
class connect_options;
class message;
}  // namespace mqtt

namespace webapi {

class TMqttConnectWaker;

// What the per-request exchanges saw, and the answers they dropped before they reached a request. Kept by
// what lives as long as the process (TMqttLiveState), so they add up over the requests; read for /metrics.
struct TLiveStateCounters {
  std::atomic<std::uint64_t> OversizedAnswers{0};
  std::atomic<std::uint64_t> OverRequestCap{0};  // answers that would take a request over max_state_bytes
  std::atomic<std::uint64_t> RetainedAnswers{0};
  std::atomic<std::uint64_t> ConnectFailures{0};   // requests whose broker connection failed
  std::atomic<std::uint64_t> MachinesAsked{0};     // distinct machines asked
  std::atomic<std::uint64_t> MachinesAnswered{0};  // machines whose state arrived in time
  std::atomic<std::uint64_t> Timeouts{0};          // requests that ended with machines still silent
};

// False for a serial that cannot name a topic level of its own: empty, or holding a wildcard (+, #) or a
// level separator (/). A broker closes the connection over such a PUBLISH or filter, so those machines are
// never asked.
bool isAskableSerial(std::string_view Serial);

// The serial of an answer topic ("/IoT/<serial>/JSON"); empty for any other topic.
std::string_view answerSerial(std::string_view Topic);

// The serial an answer may count for, or empty when it must be dropped: a retained message is an old state
// (possibly forged), not an answer to this request, and one over MaxBytes is refused (and counted).
std::string_view admittedAnswerSerial(const mqtt::message& Answer, std::size_t MaxBytes,
                                      TLiveStateCounters* Counters);

// The answers of one request: the first non-empty answer of each distinct machine asked, in order of arrival,
// as long as together they stay within MaxBytes. Not locked: its owner guards it.
class TStateAnswers {
 public:
  // Serials are viewed, not copied: Machines must outlive this object. Machines whose serial is not askable
  // are left out. An answer beyond MaxBytes is counted in Counters, when given.
  TStateAnswers(const TMachineList& Machines, std::size_t MaxBytes, TLiveStateCounters* Counters = nullptr);
  // The distinct askable serials, in list order.
  const std::vector<std::string_view>& Serials() const { return FSerials; }
  // Keeps the answer when it is the first non-empty one of a machine asked and fits; true when kept. An
  // answer that does not fit is dropped, and its machine waited for no longer.
  bool Take(std::string_view Serial, std::shared_ptr<const mqtt::message> Answer);
  bool Complete() const { return FWaiting.empty(); }
  std::size_t Answered() const { return FAnswers.size(); }
  // The kept answers joined into the text of one JSON array. Run by the request's own thread, never by the
  // client's callback thread.
  std::string Join() const;

 private:
  std::vector<std::string_view> FSerials;
  std::unordered_set<std::string_view> FWaiting;
  std::vector<std::shared_ptr<const mqtt::message>> FAnswers;
  std::size_t FBytes = 0;
  const std::size_t FMaxBytes;
  TLiveStateCounters* const FCounters;
};

class TMQTTInfoDao {
 public:
  // The longest wait for the answers, and the slice in which that wait looks for the end of the exchange.
  static constexpr std::chrono::milliseconds kAnswerWindow{5000};
  static constexpr std::chrono::milliseconds kWaitSlice{200};
  // The longest wait for the broker's acceptance: the connection time-out plus one more slice.
  static constexpr std::chrono::milliseconds kConnectWindow{5000 + 200};

  // Starts connecting to the broker; never throws when the broker is away. Tests shorten or stretch the
  // window. Counters and Waker (which hastens the broker's acceptance), when given, must outlive the object.
  explicit TMQTTInfoDao(const TMQTTSettings& MQTTSettings,
                        std::chrono::milliseconds answerWindow = kAnswerWindow,
                        TLiveStateCounters* Counters = nullptr, TMqttConnectWaker* Waker = nullptr);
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
  // The connection is accepted or given up: the waker need not poke for it any more.
  void EndWaking();
  void MqttSubscriptionAcknowledged(bool Granted);
  void MqttPublishReceived(std::shared_ptr<const mqtt::message> Message);
  void MqttConnectionLost();
  bool waitForConnection();
  void WaitForAnswers(std::unique_lock<std::mutex>& lock);
  void publishRequests(const std::vector<std::string_view>& Serials);
  void disconnect();

  // Everything the client's callback thread touches is guarded by FLock and outlives the client.
  std::mutex FLock;
  std::condition_variable FSyncEvent;
  std::optional<TStateAnswers> FAnswers;
  bool FStopReceiving = false;
  bool FConnectFinished = false;
  bool FSubscriptionAcknowledged = false;
  bool FExchangeBroken = false;
  TClock::time_point FCreated;
  std::chrono::milliseconds FAnswerWindow;
  const std::size_t FMaxAnswerBytes;
  const std::size_t FMaxStateBytes;
  TLiveStateCounters* const FCounters;
  TMqttConnectWaker* const FWaker;
  std::atomic<bool> FWaking{false};  // FWaker has been told of this connection and not yet of its end

  std::unique_ptr<TListener> FConnectListener;
  std::unique_ptr<TListener> FSubscribeListener;
  // Declared last so it is destroyed first: no callback of the client can outlive the state above.
  std::unique_ptr<mqtt::async_client> FMqttClient;
};

// A client identifier of 23 characters drawn from the digits and the ASCII letters.
std::string randomMqttClientId();

// The broker's address as the client takes it: tcp:// or ssl://, host and port.
std::string brokerUri(const TMQTTSettings& Settings);
// A client for the settings' broker under their client identifier, or a random one when that is empty.
std::unique_ptr<mqtt::async_client> newBrokerClient(const TMQTTSettings& Settings);
// The topic on which the service asks a machine for its state: "/IoT/<serial>/GET".
std::string requestTopic(std::string_view Serial);
// MQTT 3.1.1, clean session, the settings' credentials and, with TLS, the broker's certificate checked.
mqtt::connect_options brokerConnectOptions(const TMQTTSettings& Settings, std::chrono::milliseconds Timeout);

}  // namespace webapi
