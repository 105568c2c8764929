/*
 * Sends one state string as a single datagram over a Unix socket. The one-argument form takes the
 * address from the environment and hands over to the other, which opens and closes a socket on
 * each call, so nothing is kept between calls.
 */
#include "webapi.service.notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace webapi {

bool NotifyServiceManager(std::string_view State) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return false;
  return NotifyServiceManager(State, socket);
}

bool NotifyServiceManager(std::string_view State, std::string_view Socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path, or '@' for the abstract namespace (its name starts with a NUL byte); other forms are not ours.
  if (Socket.size() < 2 || (Socket[0] != '/' && Socket[0] != '@')) return false;
  // An equal size is refused too, so a path keeps room for its NUL, which the zeroed address
  // supplies.
  if (Socket.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, Socket.data(), Socket.size());
  // Only the bytes used count, as zeros after an abstract name would belong to it: "@ab" adds 3 to
  // the offset, "/ab" 4.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Socket.size());
  if (Socket[0] == '@')
    address.sun_path[0] = '\0';
  else
    ++length;  // the path's terminating NUL
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(State.size());
}

}  // namespace webapi
