// fleet-sim: plays a fleet of machines on a MQTT broker. Each machine answers a request on /IoT/<serial>/GET
// with its live state on /IoT/<serial>/JSON: a JSON array of one object of made-up but plausible MTConnect
// values. Prints "ready <n>" on stdout once it listens; stops cleanly on SIGTERM or SIGINT.
#include <mqtt/async_client.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webapi.dao.mqttInfo.hpp"
#include "webapi.dao.mqttInfo.join.hpp"

namespace {

constexpr const char* kUsage =
    "usage: fleet-sim [--host H] [--port P] [--serials A,B,...] [--count N [--prefix SIM]]\n"
    "                 [--delay-ms D] [--silent A,B,...] [--double A,B,...] [--answer SERIAL=TEXT]...\n"
    "  --serials   machines to play, by serial\n"
    "  --count     also play N machines named <prefix>0001, <prefix>0002, ... (prefix SIM by default)\n"
    "  --delay-ms  wait this long before each answer (0 by default)\n"
    "  --silent    machines that never answer\n"
    "  --double    machines that answer every request twice\n"
    "  --answer    publish TEXT as it stands instead of the state object (for malformed answers);\n"
    "              @PATH publishes the file's content (answers longer than a command line takes)\n";

// The settings stay as the command line left them, while answers counts the generated states and
// supplies their sequence number. silent is checked first, so it wins over twice and fixed.
struct TMachine {
  bool silent = false;
  bool twice = false;
  bool fixed = false;
  std::string fixedAnswer;
  unsigned answers = 0;
};

// Empty items are dropped, so "A,,B," gives A and B. Spaces are not trimmed and stay part of the
// serial.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026-01. Milliseconds are
  // padded to three digits: 7 becomes .007.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

// Values vary with the serial and the answer count, so every machine looks a little different.
std::string stateAnswer(const std::string& serial, unsigned sequence) {
  // The hash of a serial is constant during a run, so mode and program stay the same from answer
  // to answer, while execution and partCount move with sequence.
  const std::size_t seed = std::hash<std::string>{}(serial);
  static constexpr const char* kExecution[] = {"ACTIVE", "ACTIVE",  "ACTIVE",
                                               "READY",  "STOPPED", "INTERRUPTED"};
  static constexpr const char* kMode[] = {"AUTOMATIC", "AUTOMATIC", "MANUAL", "MANUAL_DATA_INPUT"};
  // If seed % 6 is 2, sequence 1 picks index 3, READY, and sequence 4 wraps round to index 0,
  // ACTIVE.
  const char* execution = kExecution[(seed + sequence) % 6];
  // Speed, feed and load are 0 unless the state is ACTIVE, which keeps the fields consistent.
  // While running they span 2000 to 11999, 100 to 4999 and 5 to 94.
  const bool running = std::string(execution) == "ACTIVE";
  std::ostringstream out;
  out << "[{\"serial\":" << webapi::jsonStringText(serial) << ",\"timestamp\":\"" << utcNow() << "\""
      << ",\"availability\":\"AVAILABLE\",\"execution\":\"" << execution << "\""
      << ",\"controllerMode\":\"" << kMode[seed % 4] << "\""
      << ",\"program\":\"O" << 1000 + seed % 9000 << "\""
      << ",\"partCount\":" << seed % 5000 + sequence
      << ",\"spindleSpeed\":" << (running ? 2000 + seed % 10000 : 0)
      << ",\"pathFeedrate\":" << (running ? 100 + seed % 4900 : 0)
      << ",\"spindleLoad\":" << (running ? 5 + seed % 90 : 0) << ",\"emergencyStop\":\"ARMED\""
      << ",\"sequence\":" << sequence << "}]";
  return out.str();
}

struct TOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  int delayMs = 0;
  // Keyed by serial, so a serial named by several options is one machine. No key may be added or
  // removed once the client is connected, because the message callback searches the map without a
  // lock.
  std::map<std::string, TMachine> machines;
};

// Per-machine settings are collected during the loop and applied after it, so the order of the
// options doesn't matter. On false, main prints the usage text and exits with 2.
bool parseOptions(int argc, char** argv, TOptions& options) {
  std::vector<std::string> silent, twice;
  std::vector<std::pair<std::string, std::string>> answers;
  int count = 0;
  std::string prefix = "SIM";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return false;
    if (i + 1 >= argc) {
      std::cerr << "fleet-sim: " << arg << " needs a value\n";
      return false;
    }
    const std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--serials") {
      // Indexing creates a machine with default settings and leaves an existing one as it is, so
      // duplicates do no harm.
      for (const auto& serial : splitList(value)) options.machines[serial];
    } else if (arg == "--count") {
      count = std::atoi(value.c_str());
    } else if (arg == "--prefix") {
      prefix = value;
    } else if (arg == "--delay-ms") {
      options.delayMs = std::atoi(value.c_str());
    } else if (arg == "--silent") {
      // A second --silent replaces the first list, as does a second --double, whereas --serials
      // and --answer add up.
      silent = splitList(value);
    } else if (arg == "--double") {
      twice = splitList(value);
    } else if (arg == "--answer") {
      // The first equals sign separates the parts, so "A=x=y" gives machine A the text "x=y". "=x"
      // is refused for lack of a serial, but "A=" is accepted and means an empty answer.
      const auto eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "fleet-sim: --answer needs SERIAL=TEXT\n";
        return false;
      }
      std::string text = value.substr(eq + 1);
      if (text.starts_with('@')) {
        std::ifstream file(text.substr(1), std::ios::binary);
        if (!file) {
          std::cerr << "fleet-sim: cannot read " << text.substr(1) << "\n";
          return false;
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
      answers.emplace_back(value.substr(0, eq), std::move(text));
    } else {
      std::cerr << "fleet-sim: unknown option " << arg << "\n";
      return false;
    }
  }
  for (int n = 1; n <= count; ++n) {
    char serial[16];
    // The width is a minimum: 12 becomes 0012, and 12345 keeps its five digits.
    std::snprintf(serial, sizeof serial, "%04d", n);
    options.machines[prefix + serial];
  }
  // Indexing here also adds serials that no other option named, so --silent X alone is enough to
  // have X in the fleet. With several answers for one serial, the last one wins.
  for (const auto& serial : silent) options.machines[serial].silent = true;
  for (const auto& serial : twice) options.machines[serial].twice = true;
  for (const auto& [serial, text] : answers) {
    options.machines[serial].fixed = true;
    options.machines[serial].fixedAnswer = text;
  }
  // atoi gives 0 for text that doesn't start with a number, so such a port is caught here too.
  if (options.machines.empty() || options.port <= 0 || options.delayMs < 0) {
    std::cerr << "fleet-sim: no machines to play, or a bad port or delay\n";
    return false;
  }
  return true;
}

// Answers that wait out the delay; a single thread keeps them in order of their due time.
class TDelayedAnswers {
 public:
  using TSend = std::function<void(const std::string&)>;
  explicit TDelayedAnswers(TSend send) : FSend(std::move(send)), FThread([this] { run(); }) {}
  // Setting the flag under the lock means run() can't miss it between its check and its wait. The
  // jthread member then joins, and answers still queued are dropped.
  ~TDelayedAnswers() {
    {
      std::lock_guard guard(FLock);
      FStopping = true;
    }
    FReady.notify_all();
  }
  void push(std::chrono::steady_clock::time_point due, std::string serial) {
    {
      std::lock_guard guard(FLock);
      FQueue.push({due, FOrder++, std::move(serial)});
    }
    FReady.notify_all();
  }

 private:
  struct TItem {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    std::string serial;
    // With std::greater this puts the earliest due time on top of the queue. Equal times fall back
    // to the push order, so two answers due together leave in the order they were pushed.
    bool operator>(const TItem& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  // A plain condition variable and flag: woken by every push, so an earlier due time is never overslept.
  void run() {
    std::unique_lock lock(FLock);
    while (!FStopping) {
      if (FQueue.empty()) {
        FReady.wait(lock);
        continue;
      }
      if (const auto due = FQueue.top().due; due > std::chrono::steady_clock::now()) {
        // Waking up proves nothing by itself: a push, a stop or the due time may have caused it.
        // The loop therefore starts over and looks at the flag and the top item again.
        FReady.wait_until(lock, due);
        continue;
      }
      std::string serial = FQueue.top().serial;
      FQueue.pop();
      // Sending happens without the lock, so a push from the message callback doesn't have to wait
      // for a publish.
      lock.unlock();
      FSend(serial);
      lock.lock();
    }
  }
  TSend FSend;
  std::mutex FLock;
  std::condition_variable FReady;
  bool FStopping = false;
  std::priority_queue<TItem, std::vector<TItem>, std::greater<>> FQueue;
  std::uint64_t FOrder = 0;
  // Must stay the last member: the thread starts in the constructor and uses all the others, and
  // being destroyed first it is joined while they still exist.
  std::jthread FThread;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!parseOptions(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string uri = "tcp://" + options.host + ":" + std::to_string(options.port);
  // Room for a burst of answers from every machine at once (the client allows 100 queued messages by
  // default).
  mqtt::async_client client(uri, "fleet-sim-" + webapi::randomMqttClientId(),
                            mqtt::create_options(MQTTVERSION_3_1_1, 1000000));
  std::mutex machinesLock;

  auto send = [&](const std::string& serial) {
    std::string payload;
    {
      // Guards the answer counters, since send can run on the client's callback thread or on the
      // delay thread. The lock is released before publishing.
      std::lock_guard guard(machinesLock);
      TMachine& machine = options.machines.at(serial);
      // Only the chosen branch is evaluated, so a fixed answer doesn't advance the counter. The
      // first generated state has sequence 1.
      payload = machine.fixed ? machine.fixedAnswer : stateAnswer(serial, ++machine.answers);
    }
    try {
      // Passing the size keeps any zero bytes from an answer file. The message goes out with QoS 0
      // and not retained, and the delivery isn't waited for, as this may run inside the client's
      // own callback.
      client.publish("/IoT/" + serial + "/JSON", payload.data(), payload.size(), 0, false);
    } catch (const mqtt::exception& e) {
      std::cerr << "fleet-sim: cannot answer for " << serial << ": " << e.what() << "\n";
    }
  };
  // Declared after client and send, so it is destroyed before them and its thread is joined while
  // both are still usable.
  TDelayedAnswers delayed(send);

  client.set_message_callback([&](mqtt::const_message_ptr message) {
    const std::string& topic = message->get_topic();
    static constexpr std::string_view kHead = "/IoT/", kTail = "/GET";
    // The length check demands at least one character between head and tail. "/IoT/SIM0001/GET"
    // has 16 characters, less 5 and 4, which leaves the 7 of SIM0001.
    if (topic.size() <= kHead.size() + kTail.size() || !topic.starts_with(kHead) || !topic.ends_with(kTail))
      return;
    const std::string serial = topic.substr(kHead.size(), topic.size() - kHead.size() - kTail.size());
    const auto found = options.machines.find(serial);
    if (found == options.machines.end() || found->second.silent) return;
    const int times = found->second.twice ? 2 : 1;
    for (int i = 0; i < times; ++i) {
      if (options.delayMs == 0) {
        send(serial);
      } else {
        delayed.push(std::chrono::steady_clock::now() + std::chrono::milliseconds(options.delayMs), serial);
      }
    }
  });
  client.set_connection_lost_handler([](const std::string& cause) {
    std::cerr << "fleet-sim: connection to the broker lost: " << cause << "\n";
    // The main thread is blocked in sigwait at this point, so the process is ended from here,
    // without running destructors.
    std::_Exit(1);
  });

  try {
    client
        .connect(mqtt::connect_options_builder()
                     .clean_session(true)
                     .mqtt_version(MQTTVERSION_3_1_1)
                     .connect_timeout(std::chrono::seconds(5))
                     .finalize())
        ->wait();
    // Waiting for the acknowledgement makes "ready" a promise that requests sent from then on
    // reach the subscription. std::endl flushes the line, so a script reading through a pipe sees
    // it at once.
    client.subscribe("/IoT/+/GET", 0)->wait();
  } catch (const mqtt::exception& e) {
    std::cerr << "fleet-sim: cannot reach the broker at " << uri << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "ready " << options.machines.size() << std::endl;

  int signal = 0;
  sigwait(&stopSignals, &signal);
  try {
    // The wait is bounded so that an unresponsive broker can't hold up the exit, and an error no
    // longer matters here.
    client.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
  }
  return 0;
}
