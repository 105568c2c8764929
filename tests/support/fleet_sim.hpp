#pragma once
// Runs tools/fleet-sim as a child process for the length of a test: started and listening on construction,
// stopped with SIGTERM on destruction.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace webapi::test {

inline std::string fleetSimPath() {
  return std::string(WEBAPI_BINARY_DIR) + "/fleet-sim";
}

class TFleetSim {
 public:
  TFleetSim(const std::string& host, const std::string& port, std::vector<std::string> args) {
    args.insert(args.begin(), {fleetSimPath(), "--host", host, "--port", port});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + fleetSimPath());
    }
    // The simulator says "ready <n>" once its subscription stands; anything else means it did not start.
    FOut = fdopen(out[0], "r");
    char line[128] = {};
    if (FOut == nullptr || std::fgets(line, sizeof line, FOut) == nullptr ||
        std::string(line).rfind("ready", 0) != 0) {
      stop();
      throw std::runtime_error("fleet-sim did not become ready");
    }
  }
  ~TFleetSim() { stop(); }
  TFleetSim(const TFleetSim&) = delete;
  TFleetSim& operator=(const TFleetSim&) = delete;

 private:
  void stop() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int status = 0;
      waitpid(FPid, &status, 0);
      FPid = -1;
    }
    if (FOut != nullptr) {
      std::fclose(FOut);
      FOut = nullptr;
    }
  }
  pid_t FPid = -1;
  FILE* FOut = nullptr;
};

}  // namespace webapi::test
