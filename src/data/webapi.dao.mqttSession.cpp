#include "webapi.dao.mqttSession.hpp"

#include <mqtt/async_client.h>

#include "webapi.dao.mqttWake.hpp"
#include "webapi.dao.mqttWatch.hpp"
#include "webapi.loop.fiber.hpp"

#include <algorithm>
#include <utility>

namespace webapi {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kSubscribeTimeout = std::chrono::seconds(5);
constexpr auto kDisconnectWait = std::chrono::seconds(1);

void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

struct TMqttSharedSession::TWaiter {
  TWaiter(const TMachineList& Machines, std::size_t MaxBytes, TLiveStateCounters& Dropped)
      : Answers(Machines, MaxBytes, &Dropped) {}
  TStateAnswers Answers;
  loop::TCondition Done;  // a fiber waits on it without holding its loop
  // The session went down while the request waited: nothing more can arrive.
  bool Broken = false;
};

TMqttLiveState::TMqttLiveState(const TMQTTSettings& Settings, std::size_t MaxStreams) {
  if (Settings.SharedSession) Session = std::make_unique<TMqttSharedSession>(Settings, Counters);
  if (Session && MaxStreams > 0)
    Watcher = std::make_unique<TMqttWatcher>(*Session, MaxStreams,
                                             std::chrono::milliseconds(std::max(1, Settings.PushIntervalMs)),
                                             std::chrono::milliseconds(std::max(1, Settings.SilentAfterMs)));
}

TMqttLiveState::~TMqttLiveState() = default;

TMqttConnectWaker* TMqttLiveState::ConnectWaker() {
  if (Session != nullptr) return nullptr;
  std::call_once(FWakerOnce, [this] { FWaker = std::make_unique<TMqttConnectWaker>(); });
  return FWaker.get();
}

TMqttSharedSession::TMqttSharedSession(const TMQTTSettings& Settings, TLiveStateCounters& Dropped,
                                       std::chrono::milliseconds AnswerWindow)
    : FSettings(Settings),
      FAnswerWindow(AnswerWindow),
      FDropped(Dropped),
      FClient(newBrokerClient(Settings)) {
  FClient->set_message_callback([this](mqtt::const_message_ptr message) {
    if (message) onMessage(std::move(message));
  });
  FClient->set_connection_lost_handler([this](const std::string&) { onConnectionLost(); });
  FThread = std::jthread([this] { run(); });
}

TMqttSharedSession::~TMqttSharedSession() {
  {
    std::lock_guard guard(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
  try {
    if (FClient->is_connected()) FClient->disconnect()->wait_for(kDisconnectWait);
  } catch (const mqtt::exception&) {
    // Gone already: nothing left to close.
  }
}

void TMqttSharedSession::run() {
  std::chrono::milliseconds retry = kFirstRetry;
  for (;;) {
    if (connectAndSubscribe()) {
      retry = kFirstRetry;
      std::unique_lock lock(FLock);
      FChanged.wait(lock, [this] { return FLost || FStopping; });
      if (FStopping) return;
      continue;
    }
    std::unique_lock lock(FLock);
    if (FChanged.wait_for(lock, retry, [this] { return FStopping; })) return;
    retry = std::min(retry * 2, kLastRetry);
  }
}

bool TMqttSharedSession::connectAndSubscribe() {
  {
    std::lock_guard guard(FLock);
    FLost = false;
  }
  std::string failure;
  try {
    if (!FClient->connect(brokerConnectOptions(FSettings, kConnectTimeout))->wait_for(kConnectTimeout) ||
        !FClient->is_connected()) {
      failure = "the broker did not accept a connection in time";
    } else if (!FClient->subscribe(kAnswerFilter, 0)->wait_for(kSubscribeTimeout)) {
      failure = "the broker did not acknowledge the subscription in time";
    }
  } catch (const mqtt::exception& e) {
    failure = std::string("no session with the broker: ") + e.what();
  }
  // Paho is never called under FLock: its callback thread takes FLock while Paho may hold its own lock.
  const bool connected = FClient->is_connected();
  {
    std::lock_guard guard(FLock);
    // A loss after this check is reported by the handler, which clears FReady again.
    if (failure.empty() && connected && !FLost) {
      FReady = true;
      FDownReason.clear();
      count(FCounters.Connects);
      FChanged.notify_all();
      return true;
    }
    FDownReason = failure.empty() ? "the connection to the broker was lost" : failure;
  }
  try {
    if (connected) FClient->disconnect()->wait_for(kDisconnectWait);
  } catch (const mqtt::exception&) {
    // Gone already.
  }
  return false;
}

void TMqttSharedSession::onConnectionLost() {
  std::lock_guard guard(FLock);
  FReady = false;
  FLost = true;
  FDownReason = "the connection to the broker was lost";
  breakWaitersLocked();
  FChanged.notify_all();
}

void TMqttSharedSession::breakWaitersLocked() {
  for (auto& [serial, machine] : FWaiting) {
    machine.AskedAt = {};
    for (TWaiter* waiter : machine.Waiters) {
      waiter->Broken = true;
      waiter->Done.NotifyAll();
    }
  }
}

void TMqttSharedSession::onMessage(std::shared_ptr<const mqtt::message> Message) {
  // Retained states come only when the subscription is made: dropped, and counted, whoever waits.
  if (Message->is_retained()) {
    admittedAnswerSerial(*Message, FSettings.MaxAnswerBytes, &FDropped);
    return;
  }
  const std::string_view serial = answerSerial(Message->get_topic_ref().str());
  if (serial.empty()) return;
  const std::string key(serial);
  // Only pointers are handed over here; each request checks and joins its answers on its own thread.
  std::lock_guard guard(FLock);
  const auto found = FWaiting.find(key);
  // The wildcard also brings the traffic of machines nobody here waits for (other instances' requests): it is
  // neither served nor counted.
  if (!FTap && (found == FWaiting.end() || found->second.Waiters.empty())) return;
  if (admittedAnswerSerial(*Message, FSettings.MaxAnswerBytes, &FDropped).empty()) return;
  if (FTap) FTap(serial, *Message);
  if (found == FWaiting.end()) return;
  found->second.AskedAt = {};
  // An answer dropped over the request's cap completes the request too: its machine is waited for no longer.
  for (TWaiter* waiter : found->second.Waiters) {
    waiter->Answers.Take(serial, Message);
    if (waiter->Answers.Complete()) waiter->Done.NotifyAll();
  }
}

std::string TMqttSharedSession::GetCurrentState(const TMachineList& Machines) {
  TWaiter waiter(Machines, FSettings.MaxStateBytes, FDropped);
  const std::vector<std::string_view>& serials = waiter.Answers.Serials();
  if (serials.empty()) return "[]";
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string_view> toAsk;
  toAsk.reserve(serials.size());
  {
    std::lock_guard guard(FLock);
    if (!FReady) {
      count(FCounters.BrokerAway);
      return "[]";
    }
    // Entries stay once made: their number is bounded by the installation's machines, and a request then
    // allocates nothing here.
    for (const std::string_view serial : serials) {
      TMachine& machine = FWaiting[std::string(serial)];
      machine.Waiters.push_back(&waiter);
      if (machine.AskedAt == std::chrono::steady_clock::time_point{} ||
          now - machine.AskedAt >= kAskAgainAfter) {
        machine.AskedAt = now;
        toAsk.push_back(serial);
      }
    }
  }
  count(FCounters.MachinesAsked, serials.size());
  const auto deadline = now + FAnswerWindow;
  bool asked = true;
  try {
    for (const std::string_view serial : toAsk) FClient->publish(requestTopic(serial), "", 0, 0, false);
  } catch (const mqtt::exception&) {
    // The session went down under us: the loss handler ends the wait, or this does.
    asked = false;
  }
  std::unique_lock lock(FLock);
  if (!asked) waiter.Broken = true;
  waiter.Done.WaitUntil(lock, deadline, [&waiter] { return waiter.Broken || waiter.Answers.Complete(); });
  for (const std::string_view serial : serials) std::erase(FWaiting[std::string(serial)].Waiters, &waiter);
  lock.unlock();
  count(FCounters.MachinesAnswered, waiter.Answers.Answered());
  if (!waiter.Broken && !waiter.Answers.Complete()) count(FCounters.Timeouts);
  // Unregistered: no callback reaches the answers any more, and they are joined without the lock.
  return waiter.Answers.Join();
}

std::size_t TMqttSharedSession::Ask(const std::vector<std::string>& Serials) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string_view> toAsk;
  {
    std::lock_guard guard(FLock);
    if (!FReady) return 0;
    for (const std::string& serial : Serials) {
      TMachine& machine = FWaiting[serial];
      if (machine.AskedAt == std::chrono::steady_clock::time_point{} ||
          now - machine.AskedAt >= kAskAgainAfter) {
        machine.AskedAt = now;
        toAsk.push_back(serial);
      }
    }
  }
  try {
    for (const std::string_view serial : toAsk) FClient->publish(requestTopic(serial), "", 0, 0, false);
  } catch (const mqtt::exception&) {
    return 0;  // down under us: the next round asks again
  }
  return toAsk.size();
}

void TMqttSharedSession::SetTap(TTap Tap) {
  std::lock_guard guard(FLock);
  FTap = std::move(Tap);
}

std::string TMqttSharedSession::Ready() const {
  std::lock_guard guard(FLock);
  return FReady ? std::string() : FDownReason;
}

bool TMqttSharedSession::WaitReady(std::chrono::milliseconds Timeout) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, Timeout, [this] { return FReady; });
}

}  // namespace webapi
