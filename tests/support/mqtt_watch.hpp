#pragma once
// A client that watches the broker: records every publication on /IoT/# with its real QoS and retain flag
// (MQTT 5 "retain as published"), and publishes test answers of its own.
#include <arpa/inet.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "webapi.dao.mqttInfo.hpp"
#include "webapi.ds.settings.hpp"

namespace webapi::test {

struct TSeenMessage {
  std::string topic;
  std::string payload;
  int qos = -1;
  bool retained = false;
};

// A loopback port that nobody listens on (the kernel's pick, released again).
inline int unusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline TMQTTSettings brokerSettings(const TMqttEnv& env = TMqttEnv()) {
  TMQTTSettings settings;
  settings.Fill(env.host, "", "", std::stoi(env.port), false, "");
  return settings;
}

// A machine list of these serials, nothing else filled in: what the live-state exchange reads of it.
inline TMachineList machinesOf(const std::vector<std::string>& serials) {
  TMachineList list;
  for (const auto& serial : serials) list.emplace_back().Serial = serial;
  return list;
}

class TBrokerWatch {
 public:
  TBrokerWatch()
      : FClient(TMqttEnv().uri(), "watch-" + randomMqttClientId(), mqtt::create_options(MQTTVERSION_5)) {
    FClient.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard guard(FLock);
      FSeen.push_back({m->get_topic(), m->get_payload_str(), m->get_qos(), m->is_retained()});
      FChanged.notify_all();
    });
    FClient.connect(mqtt::connect_options_builder().mqtt_version(MQTTVERSION_5).clean_start(true).finalize())
        ->wait();
    FClient.subscribe("/IoT/#", 2, mqtt::subscribe_options(false, true))->wait();
  }
  ~TBrokerWatch() {
    try {
      FClient.disconnect()->wait();
    } catch (const mqtt::exception&) {
    }
  }

  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    FClient.publish(topic, payload.data(), payload.size(), 1, retained)->wait();
  }

  // Publishes a marker and waits until it comes back: whatever reached the broker before it has been seen
  // too.
  std::vector<TSeenMessage> seenUntilMarker() {
    const std::string marker = "/IoT/marker/" + randomMqttClientId();
    publish(marker, "");
    std::unique_lock lock(FLock);
    std::vector<TSeenMessage> seen;
    FChanged.wait_for(lock, kHangGuard, [&] {
      for (std::size_t i = 0; i < FSeen.size(); ++i) {
        if (FSeen[i].topic != marker) continue;
        seen.assign(FSeen.begin(), FSeen.begin() + static_cast<std::ptrdiff_t>(i));
        FSeen.erase(FSeen.begin(), FSeen.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return true;
      }
      return false;
    });
    return seen;
  }

  // Waits until a publication on this topic has been seen; false only when something hangs.
  bool waitFor(const std::string& topic) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kHangGuard, [&] {
      for (const TSeenMessage& m : FSeen)
        if (m.topic == topic) return true;
      return false;
    });
  }

 private:
  // Only a guard against a hang, never a measure of speed.
  static constexpr std::chrono::seconds kHangGuard{60};
  mqtt::async_client FClient;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TSeenMessage> FSeen;
};

}  // namespace webapi::test
