#include "webapi.dao.mqttWatch.hpp"

#include <mqtt/message.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "webapi.dao.mqttInfo.join.hpp"
#include "webapi.loop.fiber.hpp"

namespace webapi {
namespace {

using TSteady = std::chrono::steady_clock;

void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// One line each: a line break inside valid JSON is white space outside strings (inside, it is escaped), so
// a space keeps the value and makes it one data line.
std::shared_ptr<const std::vector<std::string>> stateLines(std::string_view payload) {
  auto lines = std::make_shared<std::vector<std::string>>();
  for (const std::string_view element : stateAnswerElements(payload)) {
    std::string line(element);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    lines->push_back(std::move(line));
  }
  return lines;
}

}  // namespace

std::string silentLine(std::string_view Serial) {
  return "{\"serial\":" + jsonStringText(Serial) + "}";
}

class TWatchFeed;

struct TMqttWatcher::TCore {
  TCore(std::size_t maxStreams, std::chrono::milliseconds interval, std::chrono::milliseconds silentAfter)
      : MaxStreams(maxStreams), Interval(interval), SilentAfter(silentAfter) {}

  struct TMachine {
    std::string Payload;  // the last answer pushed
    bool Answered = false;
    bool Silent = false;
    TSteady::time_point AnsweredAt{};
    // What its feeds deliver next: the elements of the last answer pushed, or its silent line.
    std::shared_ptr<const std::vector<std::string>> Lines;
    // The feeds watching it, with the machine's slot in each.
    std::vector<std::pair<TWatchFeed*, std::size_t>> Feeds;
  };
  using TEntry = std::pair<const std::string, TMachine>;  // where it stays until nobody watches it

  // Tells every feed of the machine that its Lines changed.
  void Push(TMachine& machine);
  void OnAnswer(std::string_view serial, const mqtt::message& answer);
  // The machines to ask this round; marks the ones gone quiet and tells their feeds.
  std::vector<std::string> Round();
  void Unwatch(TWatchFeed& feed);

  const std::size_t MaxStreams;
  const std::chrono::milliseconds Interval;
  const std::chrono::milliseconds SilentAfter;
  TCounters Counters;

  std::mutex Lock;  // guards all below and every feed's slots
  std::condition_variable Tick;
  bool Stopping = false;
  std::size_t Open = 0;
  std::unordered_map<std::string, TMachine> Machines;
};

// Each watched machine has a slot that marks it changed since the feed's last Next: what is delivered then is
// the machine's latest state, so a slow stream skips states and holds nothing of its own meanwhile.
class TWatchFeed final : public IStateFeed {
 public:
  TWatchFeed(std::shared_ptr<TMqttWatcher::TCore> core, std::size_t machines)
      : FCore(std::move(core)), FChanged(machines, false) {
    Machines.reserve(machines);
    FOrder.reserve(machines);
  }
  ~TWatchFeed() override { FCore->Unwatch(*this); }

  std::vector<TChange> Next(std::chrono::steady_clock::time_point Until,
                            std::chrono::milliseconds Settle) override {
    std::vector<TChange> changes;
    std::unique_lock lock(FCore->Lock);
    FReady.WaitUntil(lock, Until, [this] { return !FOrder.empty() || FEnded; });
    if (!FOrder.empty() && !FEnded && Settle.count() > 0) {
      // Changes arriving meanwhile only mark their slots: nobody waits, nothing wakes.
      lock.unlock();
      loop::SleepUntil(TSteady::now() + Settle);
      lock.lock();
    }
    changes.reserve(FOrder.size());
    for (const std::size_t slot : FOrder) {
      const TMqttWatcher::TCore::TMachine& machine = Machines[slot]->second;
      changes.push_back({machine.Silent, machine.Lines});
      FChanged[slot] = false;
    }
    FOrder.clear();
    count(FCore->Counters.EventsPushed, changes.size());
    return changes;
  }

  void Wake() override {
    std::lock_guard guard(FCore->Lock);
    EndLocked();
  }

  // Under the core's lock.
  void Offer(std::size_t slot) {
    if (FChanged[slot]) {
      count(FCore->Counters.StatesSkipped);
    } else {
      FChanged[slot] = true;
      FOrder.push_back(static_cast<std::uint32_t>(slot));
    }
    FReady.NotifyAll();
  }
  void EndLocked() {
    FEnded = true;
    FReady.NotifyAll();
  }
  // The machines of its slots, set once, under the core's lock, before the feed is handed out.
  std::vector<TMqttWatcher::TCore::TEntry*> Machines;

 private:
  const std::shared_ptr<TMqttWatcher::TCore> FCore;
  loop::TCondition FReady;
  std::vector<bool> FChanged;
  std::vector<std::uint32_t> FOrder;  // slots with a change, in order of arrival
  bool FEnded = false;
};

void TMqttWatcher::TCore::Push(TMachine& machine) {
  for (const auto& [feed, slot] : machine.Feeds) feed->Offer(slot);
}

void TMqttWatcher::TCore::OnAnswer(std::string_view serial, const mqtt::message& answer) {
  const std::string_view payload = answer.get_payload_ref().str();
  if (payload.empty()) return;  // no answer: the machine may still send its state
  std::lock_guard guard(Lock);
  const auto found = Machines.find(std::string(serial));
  if (found == Machines.end()) return;
  TMachine& machine = found->second;
  machine.AnsweredAt = TSteady::now();
  const bool changed = !machine.Answered || machine.Silent || payload != machine.Payload;
  machine.Answered = true;
  machine.Silent = false;
  if (!changed) return;
  machine.Payload.assign(payload);
  machine.Lines = stateLines(payload);
  Push(machine);
}

std::vector<std::string> TMqttWatcher::TCore::Round() {
  std::vector<std::string> serials;
  const auto now = TSteady::now();
  std::lock_guard guard(Lock);
  serials.reserve(Machines.size());
  for (auto& [serial, machine] : Machines) {
    serials.push_back(serial);
    if (machine.Answered && !machine.Silent && now - machine.AnsweredAt >= SilentAfter) {
      machine.Silent = true;
      machine.Lines = std::make_shared<const std::vector<std::string>>(1, silentLine(serial));
      Push(machine);
    }
  }
  return serials;
}

void TMqttWatcher::TCore::Unwatch(TWatchFeed& feed) {
  std::lock_guard guard(Lock);
  for (TEntry* entry : feed.Machines) {
    std::erase_if(entry->second.Feeds, [&feed](const auto& watching) { return watching.first == &feed; });
    // Nobody watches it any more: not asked, not kept.
    if (entry->second.Feeds.empty()) Machines.erase(Machines.find(entry->first));
  }
  --Open;
  Counters.OpenStreams.store(Open, std::memory_order_relaxed);
}

TMqttWatcher::TMqttWatcher(TMqttSharedSession& Session, std::size_t MaxStreams,
                           std::chrono::milliseconds Interval, std::chrono::milliseconds SilentAfter)
    : FSession(Session), FCore(std::make_shared<TCore>(MaxStreams, Interval, SilentAfter)) {
  FSession.SetTap([core = FCore.get()](std::string_view serial, const mqtt::message& answer) {
    core->OnAnswer(serial, answer);
  });
  FThread = std::jthread([this] {
    TCore& core = *FCore;
    for (;;) {
      const std::vector<std::string> serials = core.Round();
      if (!serials.empty()) count(core.Counters.Asks, FSession.Ask(serials));
      std::unique_lock lock(core.Lock);
      if (core.Tick.wait_for(lock, core.Interval, [&core] { return core.Stopping; })) return;
    }
  });
}

TMqttWatcher::~TMqttWatcher() {
  // From here on no answer reaches the core.
  FSession.SetTap({});
  {
    std::lock_guard guard(FCore->Lock);
    FCore->Stopping = true;
    // Open feeds end: their streams close, and they let go of the core when they go.
    for (auto& [serial, machine] : FCore->Machines)
      for (const auto& [feed, slot] : machine.Feeds) feed->EndLocked();
  }
  FCore->Tick.notify_all();
  FThread.join();
}

std::shared_ptr<IStateFeed> TMqttWatcher::Watch(const std::vector<std::string>& Serials) {
  std::vector<std::string> distinct = Serials;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::string> fresh;
  std::shared_ptr<TWatchFeed> feed;
  {
    std::lock_guard guard(FCore->Lock);
    if (FCore->Stopping || FCore->Open >= FCore->MaxStreams) {
      count(FCore->Counters.Refused);
      return nullptr;
    }
    feed = std::make_shared<TWatchFeed>(FCore, distinct.size());
    ++FCore->Open;
    FCore->Counters.OpenStreams.store(FCore->Open, std::memory_order_relaxed);
    for (std::size_t slot = 0; slot < distinct.size(); ++slot) {
      auto [found, added] = FCore->Machines.try_emplace(distinct[slot]);
      TCore::TMachine& machine = found->second;
      machine.Feeds.emplace_back(feed.get(), slot);
      feed->Machines.push_back(&*found);
      if (added) fresh.push_back(distinct[slot]);
      // The snapshot: what is known of it now.
      if (machine.Answered) feed->Offer(slot);
    }
  }
  // Their first state comes now, not at the next round.
  if (!fresh.empty()) count(FCore->Counters.Asks, FSession.Ask(fresh));
  return feed;
}

std::optional<std::string> TMqttWatcher::Recent(const TMachineList& Machines) const {
  if (Machines.empty()) return std::nullopt;
  const auto now = TSteady::now();
  const auto fresh = FCore->Interval + FCore->Interval / 2;
  std::string collected;
  std::lock_guard guard(FCore->Lock);
  for (const TMachineInfo& info : Machines) {
    const auto found = FCore->Machines.find(info.Serial);
    if (found == FCore->Machines.end()) return std::nullopt;
    const TCore::TMachine& machine = found->second;
    if (!machine.Answered || machine.Silent || now - machine.AnsweredAt > fresh) return std::nullopt;
    // The list may name a machine twice; it is answered once, as when it is asked.
    if (std::count_if(Machines.data(), &info,
                      [&info](const TMachineInfo& m) { return m.Serial == info.Serial; }) > 0)
      continue;
    appendStateAnswer(collected, machine.Payload);
  }
  closeStateAnswers(collected);
  return collected;
}

const TMqttWatcher::TCounters& TMqttWatcher::Counters() const {
  return FCore->Counters;
}

}  // namespace webapi
