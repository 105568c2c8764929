#pragma once
// Feeds the event streams of the live state: the machines any open stream watches are asked once per
// interval over the shared broker session, however many streams watch them, and each answer that differs
// from the last one reaches every stream of its machine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webapi.dao.mqttSession.hpp"
#include "webapi.route.int.dao.hpp"

namespace webapi {

class TMqttWatcher {
 public:
  struct TCounters {
    std::atomic<std::uint64_t> OpenStreams{0};
    std::atomic<std::uint64_t> Refused{0};        // streams refused: MaxStreams were open
    std::atomic<std::uint64_t> EventsPushed{0};   // changes handed to streams
    std::atomic<std::uint64_t> StatesSkipped{0};  // changes replaced by a newer one before a stream took them
    std::atomic<std::uint64_t> Asks{0};           // requests published to machines
  };

  // Interval: how often the watched machines are asked; SilentAfter: how long a machine that answered may be
  // quiet before its streams are told.
  TMqttWatcher(TMqttSharedSession& Session, std::size_t MaxStreams, std::chrono::milliseconds Interval,
               std::chrono::milliseconds SilentAfter);
  ~TMqttWatcher();
  TMqttWatcher(const TMqttWatcher&) = delete;
  TMqttWatcher& operator=(const TMqttWatcher&) = delete;

  // A feed of these machines (duplicates count once); none when MaxStreams feeds are open. Machines nobody
  // watched yet are asked at once. A feed may outlive the watcher: it then ends.
  std::shared_ptr<IStateFeed> Watch(const std::vector<std::string>& Serials);
  // The machines' answers as currentstate's array, when every one is watched and answered within the
  // interval (half an interval's grace for the answer's way); none otherwise, or for no machine.
  std::optional<std::string> Recent(const TMachineList& Machines) const;
  const TCounters& Counters() const;

  struct TCore;

 private:
  TMqttSharedSession& FSession;
  std::shared_ptr<TCore> FCore;
  std::jthread FThread;  // last: joined before the rest goes
};

// The data line of a silent machine: {"serial":"<serial>"}, the serial escaped for JSON.
std::string silentLine(std::string_view Serial);

}  // namespace webapi
