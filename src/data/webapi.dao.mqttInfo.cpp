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
#include "webapi.dao.mqttWake.hpp"

namespace webapi {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kDisconnectWait = std::chrono::seconds(1);
// The client counts requests not yet written to the socket against this limit (100 by default): room for the
// burst of one request per machine of a large installation.
constexpr int kMaxQueuedRequests = 100000;

constexpr std::string_view kTopicHead = "/IoT/", kAnswerTail = "/JSON";

std::string topic(std::string_view serial, std::string_view tail) {
  std::string text;
  text.reserve(kTopicHead.size() + serial.size() + tail.size());
  text.append(kTopicHead).append(serial).append(tail);
  return text;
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

std::string brokerUri(const TMQTTSettings& Settings) {
  return std::string(Settings.UseSSL ? "ssl://" : "tcp://") + Settings.Hostname + ":" +
         std::to_string(Settings.Port);
}

mqtt::connect_options brokerConnectOptions(const TMQTTSettings& Settings, std::chrono::milliseconds Timeout) {
  mqtt::connect_options_builder options;
  options.clean_session(true).mqtt_version(MQTTVERSION_3_1_1).connect_timeout(Timeout);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!Settings.Username.empty()) {
    options.user_name(Settings.Username);
    if (!Settings.Password.empty()) options.password(Settings.Password);
  }
  if (Settings.UseSSL) {
    // The broker's certificate must chain to the system trust store and name the host we asked for.
    options.ssl(mqtt::ssl_options_builder().enable_server_cert_auth(true).verify(true).finalize());
  }
  return options.finalize();
}

std::unique_ptr<mqtt::async_client> newBrokerClient(const TMQTTSettings& Settings) {
  return std::make_unique<mqtt::async_client>(
      brokerUri(Settings), Settings.ClientId.empty() ? randomMqttClientId() : Settings.ClientId,
      mqtt::create_options(MQTTVERSION_3_1_1, kMaxQueuedRequests));
}

std::string requestTopic(std::string_view Serial) {
  return topic(Serial, "/GET");
}

bool isAskableSerial(std::string_view Serial) {
  return !Serial.empty() && Serial.find_first_of("+#/") == std::string_view::npos;
}

std::string_view answerSerial(std::string_view Topic) {
  if (Topic.size() <= kTopicHead.size() + kAnswerTail.size() || !Topic.starts_with(kTopicHead) ||
      !Topic.ends_with(kAnswerTail))
    return {};
  return Topic.substr(kTopicHead.size(), Topic.size() - kTopicHead.size() - kAnswerTail.size());
}

std::string_view admittedAnswerSerial(const mqtt::message& Answer, std::size_t MaxBytes,
                                      TLiveStateCounters* Counters) {
  if (Answer.is_retained()) {
    if (Counters != nullptr) Counters->RetainedAnswers.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (!Answer.get_payload_ref().empty() && Answer.get_payload_ref().size() > MaxBytes) {
    if (Counters != nullptr) Counters->OversizedAnswers.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  return answerSerial(Answer.get_topic_ref().str());
}

TStateAnswers::TStateAnswers(const TMachineList& Machines, std::size_t MaxBytes, TLiveStateCounters* Counters)
    : FMaxBytes(MaxBytes), FCounters(Counters) {
  FSerials.reserve(Machines.size());
  FWaiting.reserve(Machines.size());
  for (const TMachineInfo& machine : Machines)
    if (isAskableSerial(machine.Serial) && FWaiting.insert(machine.Serial).second)
      FSerials.push_back(machine.Serial);
}

bool TStateAnswers::Take(std::string_view Serial, std::shared_ptr<const mqtt::message> Answer) {
  // An empty payload is no answer: the machine may still send its state.
  const std::size_t bytes = Answer->get_payload_ref().size();
  if (bytes == 0) return false;
  const auto waiting = FWaiting.find(Serial);
  if (waiting == FWaiting.end()) return false;
  FWaiting.erase(waiting);
  if (bytes > FMaxBytes - std::min(FBytes, FMaxBytes)) {
    if (FCounters != nullptr) FCounters->OverRequestCap.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  FBytes += bytes;
  FAnswers.push_back(std::move(Answer));
  return true;
}

std::string TStateAnswers::Join() const {
  // Written once into a document of the answers' size: a large fleet's answers are not copied twice.
  std::string document;
  document.reserve(FBytes + 2);
  for (const auto& answer : FAnswers) appendStateAnswer(document, answer->get_payload_ref().str());
  closeStateAnswers(document);
  return document;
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
                           TLiveStateCounters* Counters, TMqttConnectWaker* Waker)
    : FCreated(TClock::now()),
      FAnswerWindow(answerWindow),
      FMaxAnswerBytes(MQTTSettings.MaxAnswerBytes),
      FMaxStateBytes(MQTTSettings.MaxStateBytes),
      FCounters(Counters),
      FWaker(Waker),
      FConnectListener(std::make_unique<TListener>([this](bool) { MqttConnectFinished(); })),
      FSubscribeListener(
          std::make_unique<TListener>([this](bool granted) { MqttSubscriptionAcknowledged(granted); })) {
  FMqttClient = newBrokerClient(MQTTSettings);
  FMqttClient->set_message_callback([this](mqtt::const_message_ptr message) {
    if (message) MqttPublishReceived(std::move(message));
  });
  FMqttClient->set_connection_lost_handler([this](const std::string&) { MqttConnectionLost(); });
  if (FWaker != nullptr) {
    FWaking = true;
    FWaker->Begin();
  }
  try {
    FMqttClient->connect(brokerConnectOptions(MQTTSettings, kConnectTimeout), nullptr, *FConnectListener);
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
  EndWaking();
}

void TMQTTInfoDao::EndWaking() {
  if (FWaking.exchange(false)) FWaker->End();
}

void TMQTTInfoDao::MqttConnectFinished() {
  EndWaking();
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

void TMQTTInfoDao::MqttPublishReceived(std::shared_ptr<const mqtt::message> Message) {
  const std::string_view serial = admittedAnswerSerial(*Message, FMaxAnswerBytes, FCounters);
  if (serial.empty()) return;
  std::lock_guard guard(FLock);
  if (FStopReceiving || !FAnswers) return;
  // Only the pointer is kept here; the answer is checked and joined on the request's thread.
  // An answer dropped over the request's cap may complete the exchange as well.
  FAnswers->Take(serial, std::move(Message));
  if (FAnswers->Complete()) FSyncEvent.notify_all();
}

void TMQTTInfoDao::MqttConnectionLost() {
  EndWaking();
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

void TMQTTInfoDao::publishRequests(const std::vector<std::string_view>& Serials) {
  if (FCounters != nullptr) FCounters->MachinesAsked.fetch_add(Serials.size(), std::memory_order_relaxed);
  for (const std::string_view serial : Serials) FMqttClient->publish(requestTopic(serial), "", 0, 0, false);
}

void TMQTTInfoDao::WaitForAnswers(std::unique_lock<std::mutex>& lock) {
  const TClock::time_point deadline = TClock::now() + FAnswerWindow;
  bool asked = false;
  for (;;) {
    // The requests go out only once the broker has confirmed the subscription, so no answer is missed.
    if (FSubscriptionAcknowledged && !asked) {
      asked = true;
      lock.unlock();
      publishRequests(FAnswers->Serials());
      lock.lock();
    }
    if (FExchangeBroken || FAnswers->Complete()) return;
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
    FAnswers.emplace(Machines, FMaxStateBytes, FCounters);
  }
  // Each machine is asked once, however often the list names it.
  const std::vector<std::string_view>& serials = FAnswers->Serials();
  if (serials.empty()) return "[]";
  if (!waitForConnection()) {
    if (FCounters != nullptr) FCounters->ConnectFailures.fetch_add(1, std::memory_order_relaxed);
    return "[]";
  }

  std::vector<std::string> filters;
  filters.reserve(serials.size());
  for (const std::string_view serial : serials) filters.push_back(topic(serial, kAnswerTail));
  const auto topics = mqtt::string_collection::create(std::move(filters));
  const mqtt::iasync_client::qos_collection qos(serials.size(), 0);
  FMqttClient->subscribe(topics, qos, nullptr, *FSubscribeListener);

  {
    std::unique_lock lock(FLock);
    WaitForAnswers(lock);
    FStopReceiving = true;
    if (FCounters != nullptr) {
      FCounters->MachinesAnswered.fetch_add(FAnswers->Answered(), std::memory_order_relaxed);
      if (!FExchangeBroken && !FAnswers->Complete())
        FCounters->Timeouts.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // No callback touches the answers once receiving has stopped.
  std::string result = FAnswers->Join();
  disconnect();
  return result;
}

}  // namespace webapi
