#include "webapi.dao.mqttInfo.hpp"

#include <mqtt/async_client.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi.dao.mqttInfo.join.hpp"

namespace webapi {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kDisconnectWait = std::chrono::seconds(1);
// The client counts requests not yet written to the socket against this limit (100 by default): room for the
// burst of one request per machine of a large installation.
constexpr int kMaxQueuedRequests = 100000;

std::string requestTopic(const std::string& serial) {
  return "/IoT/" + serial + "/GET";
}
std::string answerTopic(const std::string& serial) {
  return "/IoT/" + serial + "/JSON";
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The Paho C++ library is not built for ThreadSanitizer: the reference counts of its tokens, dropped inside
// it, look like plain writes. Its reports are about those tokens, not about this code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpaho-mqttpp3.so\nrace:mqtt::token\n";
}
#endif

std::string randomMqttClientId() {
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string id(23, '0');
  for (char& c : id) c = kChars[pick(engine)];
  return id;
}

// Routes the outcome of one asynchronous call of the client (connect, subscribe) to the DAO.
class TMQTTInfoDao::TListener final : public mqtt::iaction_listener {
 public:
  explicit TListener(std::function<void(bool)> done) : FDone(std::move(done)) {}
  void on_success(const mqtt::token&) override { FDone(true); }
  void on_failure(const mqtt::token&) override { FDone(false); }

 private:
  std::function<void(bool)> FDone;
};

TMQTTInfoDao::TMQTTInfoDao(const TMQTTSettings& MQTTSettings, std::chrono::milliseconds answerWindow,
                           TLiveStateStats* Stats)
    : FCreated(TClock::now()),
      FAnswerWindow(answerWindow),
      FStats(Stats),
      FConnectListener(std::make_unique<TListener>([this](bool) { MqttConnectFinished(); })),
      FSubscribeListener(
          std::make_unique<TListener>([this](bool granted) { MqttSubscriptionAcknowledged(granted); })) {
  const std::string uri = std::string(MQTTSettings.UseSSL ? "ssl://" : "tcp://") + MQTTSettings.Hostname +
                          ":" + std::to_string(MQTTSettings.Port);
  FMqttClient = std::make_unique<mqtt::async_client>(
      uri, MQTTSettings.ClientId.empty() ? randomMqttClientId() : MQTTSettings.ClientId,
      mqtt::create_options(MQTTVERSION_3_1_1, kMaxQueuedRequests));
  FMqttClient->set_message_callback([this](mqtt::const_message_ptr message) {
    if (message) MqttPublishReceived(message->get_payload_str());
  });
  FMqttClient->set_connection_lost_handler([this](const std::string&) { MqttConnectionLost(); });

  mqtt::connect_options_builder options;
  options.clean_session(true).mqtt_version(MQTTVERSION_3_1_1).connect_timeout(kConnectTimeout);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!MQTTSettings.Username.empty()) {
    options.user_name(MQTTSettings.Username);
    if (!MQTTSettings.Password.empty()) options.password(MQTTSettings.Password);
  }
  if (MQTTSettings.UseSSL) {
    // The broker's certificate must chain to the system trust store and name the host we asked for.
    options.ssl(mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true).finalize());
  }
  try {
    FMqttClient->connect(options.finalize(), nullptr, *FConnectListener);
  } catch (const mqtt::exception&) {
    // A connection that cannot even be started is a broker that cannot be reached: no error, no live state.
    MqttConnectFinished();
  }
}

TMQTTInfoDao::~TMQTTInfoDao() {
  {
    std::lock_guard guard(FLock);
    FStopReceiving = true;
  }
  // Destroying the client closes its connection; its callbacks only find FStopReceiving set from here on.
  FMqttClient.reset();
}

void TMQTTInfoDao::MqttConnectFinished() {
  std::lock_guard guard(FLock);
  FConnectFinished = true;
  FSyncEvent.notify_all();
}

void TMQTTInfoDao::MqttSubscriptionAcknowledged(bool Granted) {
  std::lock_guard guard(FLock);
  if (FStopReceiving) return;
  if (Granted) {
    FSubscriptionAcknowledged = true;
  } else {
    // A refused subscription brings no answer: nothing is asked and the wait ends.
    FExchangeBroken = true;
  }
  FSyncEvent.notify_all();
}

void TMQTTInfoDao::MqttPublishReceived(const std::string& Payload) {
  std::lock_guard guard(FLock);
  if (FStopReceiving || FMachines == nullptr) return;
  if (!appendStateAnswer(FCurrentStateResult, Payload)) return;
  if (++FReceivedJSONCount == FMachines->size()) FSyncEvent.notify_all();
}

void TMQTTInfoDao::MqttConnectionLost() {
  std::lock_guard guard(FLock);
  // Without automatic reconnection nothing more can arrive.
  FExchangeBroken = true;
  FConnectFinished = true;
  FSyncEvent.notify_all();
}

bool TMQTTInfoDao::waitForConnection() {
  {
    std::unique_lock lock(FLock);
    FSyncEvent.wait_until(lock, FCreated + kConnectWindow, [this] { return FConnectFinished; });
  }
  return FMqttClient->is_connected();
}

void TMQTTInfoDao::publishRequests() {
  if (FStats != nullptr) FStats->MachinesAsked.Inc(FMachines->size());
  for (const TMachineInfo& machine : *FMachines) {
    FMqttClient->publish(requestTopic(machine.Serial), "", 0, 0, false);
  }
}

void TMQTTInfoDao::WaitForAnswers(std::unique_lock<std::mutex>& lock) {
  const TClock::time_point deadline = TClock::now() + FAnswerWindow;
  bool asked = false;
  for (;;) {
    // The requests go out only once the broker has confirmed the subscription, so no answer is missed.
    if (FSubscriptionAcknowledged && !asked) {
      asked = true;
      lock.unlock();
      publishRequests();
      lock.lock();
    }
    if (FExchangeBroken || FReceivedJSONCount >= FMachines->size()) return;
    const TClock::time_point now = TClock::now();
    if (now >= deadline) return;
    FSyncEvent.wait_for(lock, std::min<TClock::duration>(kWaitSlice, deadline - now));
  }
}

void TMQTTInfoDao::disconnect() {
  try {
    if (FMqttClient->is_connected()) FMqttClient->disconnect()->wait_for(kDisconnectWait);
  } catch (const mqtt::exception&) {
    // The connection went away on its own: there is nothing left to close.
  }
}

std::string TMQTTInfoDao::GetCurrentState(const TMachineList& Machines) {
  {
    std::lock_guard guard(FLock);
    FMachines = &Machines;
  }
  if (Machines.empty()) return "[]";
  if (!waitForConnection()) {
    if (FStats != nullptr) FStats->ConnectFailures.Inc();
    return "[]";
  }

  std::vector<std::string> filters;
  filters.reserve(Machines.size());
  for (const TMachineInfo& machine : Machines) filters.push_back(answerTopic(machine.Serial));
  const auto topics = mqtt::string_collection::create(std::move(filters));
  const mqtt::iasync_client::qos_collection qos(Machines.size(), 0);
  FMqttClient->subscribe(topics, qos, nullptr, *FSubscribeListener);

  std::string result;
  {
    std::unique_lock lock(FLock);
    WaitForAnswers(lock);
    FStopReceiving = true;
    if (FStats != nullptr) {
      FStats->MachinesAnswered.Inc(std::min(FReceivedJSONCount, Machines.size()));
      if (!FExchangeBroken && FReceivedJSONCount < Machines.size()) FStats->Timeouts.Inc();
    }
    result = stateAnswersArray(FCurrentStateResult);
  }
  disconnect();
  return result;
}

}  // namespace webapi
