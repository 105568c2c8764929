#pragma once
// A broker of the test's own with the simulated fleet answering on it, for tests that take both away and
// bring them back under a shared broker session.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fleet_sim.hpp"
#include "support/mosquitto.hpp"
#include "support/processes.hpp"
#include "webapi.ds.settings.hpp"

namespace webapi::test {

class TBrokerAndFleet {
 public:
  // Serials: the machines the fleet plays ("R1,R2").
  explicit TBrokerAndFleet(std::string serials)
      : FSerials(std::move(serials)), FPort(freePort()), FBroker(FPort) {
    if (FBroker.Running()) StartFleet();
    Settings.Fill(kHost, "", "", FPort, false, "");
    Settings.SharedSession = true;
  }
  // False when mosquitto could not be started (the test is skipped).
  bool Running() const { return FBroker.Running(); }
  // The fleet, then the broker, away.
  void Stop() {
    FSim.reset();
    FBroker.Stop();
  }
  // Both back on the same port; false when the broker did not listen again.
  bool Start() {
    if (!FBroker.Start()) return false;
    StartFleet();
    return true;
  }
  // A shared session to the broker; the tests set intervals and the like on top.
  TMQTTSettings Settings;

 private:
  static constexpr const char* kHost = "127.0.0.1";
  void StartFleet() {
    FSim = std::make_unique<TFleetSim>(kHost, std::to_string(FPort),
                                       std::vector<std::string>{"--serials", FSerials});
  }
  const std::string FSerials;
  const std::uint16_t FPort;
  TMosquitto FBroker;
  std::unique_ptr<TFleetSim> FSim;
};

}  // namespace webapi::test
