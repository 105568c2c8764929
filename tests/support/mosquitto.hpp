/*
 * Runs a private broker for one test by writing a config file to the temporary directory, spawning
 * mosquitto on it and polling the loopback port until a connection succeeds; Stop ends the process
 * but leaves the file, so Start can bring the broker back on the same port.
 */
#pragma once
// A mosquitto broker of the test's own on a loopback port, for tests that stop and start it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/processes.hpp"

extern char** environ;

namespace webapi::test {

class TMosquitto {
 public:
  explicit TMosquitto(std::uint16_t port) : FPort(port) {
    FConf = std::filesystem::temp_directory_path() / ("webapi-mosquitto-" + std::to_string(port) + ".conf");
    std::ofstream(FConf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                         << "log_dest none\n";
    Start();
  }
  ~TMosquitto() {
    Stop();
    std::filesystem::remove(FConf);
  }
  TMosquitto(const TMosquitto&) = delete;
  TMosquitto& operator=(const TMosquitto&) = delete;

  // True once it listens.
  bool Start() {
    const std::string conf = FConf.string();
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    // A failed spawn resets the pid to -1, which skips the wait below and makes Start return
    // false. Otherwise 500 tries 20 ms apart give the broker about 10 seconds.
    if (posix_spawnp(&FPid, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) FPid = -1;
    for (int i = 0; i < 500 && FPid > 0; ++i) {
      if (accepts(FPort)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    // Waiting for the child means it has fully ended and released the port before a following
    // Start.
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  bool Running() const { return FPid > 0; }

 private:
  std::uint16_t FPort;
  std::filesystem::path FConf;
  pid_t FPid = -1;
};

}  // namespace webapi::test
