/*
 * Sends service state messages to a datagram socket bound by the test and reads them back. The
 * socket is named either by the second argument or by NOTIFY_SOCKET, and the tests cover both,
 * along with names that must give false. The environment is shared by the whole process, so the
 * test that changes the variable unsets it again.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "webapi.service.notify.hpp"

namespace webapi {
namespace {

// A datagram socket the test binds, as the service manager would: a path, or an abstract name ("@...").
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& name) : Name(name) {
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // An abstract name has no terminator and every byte counted belongs to it, so "@ab" takes 3
    // bytes after the offset. A path also counts its closing NUL, so "/ab" takes 4.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@')
      a.sun_path[0] = '\0';
    else
      ++length;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), length) != 0) ADD_FAILURE() << "cannot bind " << name;
  }
  ~TNotifySocket() {
    ::close(FFd);
    // Closing a socket bound to a path leaves its file behind; an abstract name vanishes with the
    // socket.
    if (Name[0] == '/') std::filesystem::remove(Name);
  }
  // The next datagram, or "(none)" when nothing comes within a second.
  std::string Receive() {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "(none)";
    char buffer[256];
    const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
  }
  const std::string Name;

 private:
  int FFd = -1;
};

TEST(SystemdNotify, SendsEachStateAsOneDatagramToAPathOrAnAbstractSocket) {
  const std::string tag = std::to_string(::getpid());
  for (const std::string& name : {"/tmp/webapi-notify-" + tag, "@webapi-notify-" + tag}) {
    TNotifySocket manager(name);
    // Both messages are sent before either is read: the kernel queues them, so no second thread is
    // needed, and two reads show they were not merged.
    EXPECT_TRUE(NotifyServiceManager("READY=1", name)) << name;
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1", name)) << name;
    EXPECT_EQ(manager.Receive(), "READY=1") << name;
    EXPECT_EQ(manager.Receive(), "STOPPING=1") << name;
  }
}

TEST(SystemdNotify, TheEnvironmentNamesTheSocketAndNothingIsSentWithoutIt) {
  const std::string name = "@webapi-notify-env-" + std::to_string(::getpid());
  TNotifySocket manager(name);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  // Covers both calls above, with the variable unset and then empty, and waits out the full
  // second.
  EXPECT_EQ(manager.Receive(), "(none)");
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1"));
  EXPECT_EQ(manager.Receive(), "READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  // Nobody listening, a form we do not speak, a name too long: false, no exception.
  for (const std::string& bad : {"/tmp/webapi-nobody-" + std::to_string(::getpid()), std::string("vsock:2:1"),
                                 std::string("@"), "/" + std::string(200, 'x')})
    EXPECT_FALSE(NotifyServiceManager("READY=1", bad)) << bad;
}

}  // namespace
}  // namespace webapi
