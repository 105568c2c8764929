#pragma once
// Processes and ports for the end-to-end tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace webapi::test {

// Runs a shell command line (fixed texts of the test only); returns its standard output.
inline std::string sh(const std::string& command, int* exitCode = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char chunk[4096];
  std::size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = pclose(pipe);
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A new folder /tmp/<prefix>-XXXXXX for servers of a test's own, open to others for reading (PostgreSQL runs
// as its own user when the tests run as root); empty when it cannot be made.
inline std::filesystem::path ServersFolder(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return {};
  namespace fs = std::filesystem;
  fs::permissions(templ, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return templ;
}

// Runs a script (fixed texts of the test only) in bash with scripts/lib/servers.sh loaded (pg_start, pg_stop,
// as_pg, ...); returns its output, errors included.
inline std::string serversShell(const std::string& script, int* exitCode = nullptr) {
  const std::string servers = std::string(WEBAPI_SOURCE_DIR) + "/scripts/lib/servers.sh";
  return sh("bash -c '. " + servers + " && " + script + "' 2>&1", exitCode);
}

inline int listenOn(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port nobody listens on, below the range handed out for outgoing connections.
inline std::uint16_t freePort() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 500; ++i) {
    const auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    const int fd = listenOn(port);
    if (fd >= 0) {
      close(fd);
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

inline bool accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace webapi::test
