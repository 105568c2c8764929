#pragma once
// The built executable as the end-to-end tests run it: a copy in a fresh folder with its own conf.ini,
// started in the foreground with its output in stdout.txt, stopped with SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace webapi::test {

class TServiceProcess {
 public:
  // Bounds every wait so that a fault fails the test instead of hanging it; not a measure of speed.
  static constexpr std::chrono::seconds kPatience{30};

  TServiceProcess() {
    char templ[] = "/tmp/webapi-e2e-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    Dir = templ;
    std::filesystem::copy_file(WEBAPI_EXE, Dir / "torvane-restapi");
  }
  ~TServiceProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  void Conf(const std::string& text) const { std::ofstream(Dir / "conf.ini") << text; }

  void Launch() {
    // With the open-files limit already at its hard limit the service has nothing to raise, and its start
    // writes the usual lines whatever limit the machine running the tests sets.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::string exe = (Dir / "torvane-restapi").string();
    const std::string out = (Dir / "stdout.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Started from another working directory: the service finds its files through its own path.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    const int rc = posix_spawn(&FPid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the service");
  }

  // Starts and waits until the port (and alsoPort, when not 0) accepts connections; false when the process
  // ended instead.
  bool Start(std::uint16_t port, std::uint16_t alsoPort = 0) {
    Launch();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited(std::chrono::milliseconds(0))) return false;
      if (accepts(port) && (alsoPort == 0 || accepts(alsoPort))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit code once the process has ended within `wait`.
  std::optional<int> Exited(std::chrono::milliseconds wait) {
    if (FPid <= 0) return FExit;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      int status = 0;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return FExit;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  pid_t Pid() const { return FPid; }

  // The exit code after SIGTERM.
  std::optional<int> Stop() {
    if (FPid > 0) kill(FPid, SIGTERM);
    return Exited(kPatience);
  }

  // What the process wrote to standard output and error.
  std::string Output() const { return readFile(Dir / "stdout.txt"); }

  // The access log's lines without their time stamp: "[LEVEL] message" (the JSON access log left out).
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::is_directory(Dir / "log")) return lines;
    for (const auto& f : std::filesystem::directory_iterator(Dir / "log")) {
      if (f.path().filename().string().starts_with("access_json_")) continue;
      const std::string text = readFile(f.path());
      std::size_t start = 0, end;
      while ((end = text.find("\r\n", start)) != std::string::npos) {
        const std::string line = text.substr(start, end - start);
        lines.push_back(line.size() > 21 ? line.substr(21) : line);
        start = end + 2;
      }
    }
    return lines;
  }
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(Dir / "log"))
      for (const auto& f : std::filesystem::directory_iterator(Dir / "log"))
        names.push_back(f.path().filename());
    return names;
  }

  std::filesystem::path Dir;

 private:
  pid_t FPid = -1;
  std::optional<int> FExit;
};

}  // namespace webapi::test
