#include "webapi.dao.mqttWake.hpp"

#include <mqtt/async_client.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "webapi.dao.mqttInfo.hpp"

namespace webapi {
namespace {

using TClock = std::chrono::steady_clock;

// How often the peer pokes while connections start: the most a new connection waits for the library's poll.
constexpr auto kPokeEvery = std::chrono::milliseconds(2);
// How long a connection to the peer may take to send its CONNECT, and the library to connect.
constexpr int kHelloMs = 2000;
constexpr auto kConnectWait = std::chrono::milliseconds(kHelloMs + 500);
// A CONNECT naming a client of our identifier's length fits well within this.
constexpr std::size_t kMaxHello = 256;

// The size of the whole MQTT packet that Bytes begins with, 0 while it is not all there.
std::size_t packetSize(std::string_view bytes) {
  std::size_t remaining = 0;
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    remaining |= static_cast<std::size_t>(byte & 0x7F) << (7 * (i - 1));
    if ((byte & 0x80) == 0) {
      const std::size_t size = i + 1 + remaining;
      return bytes.size() >= size ? size : 0;
    }
  }
  return 0;
}

std::uint16_t bigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Reads what a connection sends first until it is one whole packet, within the bounds above.
std::string readHello(int socket) {
  std::string hello;
  const auto until = TClock::now() + std::chrono::milliseconds(kHelloMs);
  while (hello.size() < kMaxHello && packetSize(hello) == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TClock::now()).count();
    pollfd look{socket, POLLIN, 0};
    if (left <= 0 || ::poll(&look, 1, static_cast<int>(left)) <= 0) break;
    char buffer[kMaxHello];
    const ssize_t got = ::recv(socket, buffer, kMaxHello - hello.size(), MSG_DONTWAIT);
    if (got <= 0) break;
    hello.append(buffer, static_cast<std::size_t>(got));
  }
  return hello;
}

bool sendAll(int socket, std::string_view bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(bytes.size());
}

void signal(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(eventFd, &count, sizeof count);
}

}  // namespace

bool IsConnectFrom(std::string_view Packet, std::string_view ClientId) {
  const std::size_t size = packetSize(Packet);
  if (size == 0 || static_cast<unsigned char>(Packet[0]) != 0x10) return false;
  const std::string_view packet = Packet.substr(0, size);
  std::size_t at = 1;
  while ((static_cast<unsigned char>(packet[at]) & 0x80) != 0) ++at;
  ++at;
  // The protocol's name, level, flags and keep-alive, then the length of the client's identifier.
  if (packet.size() < at + 12 || packet.substr(at, 6) != std::string_view("\0\4MQTT", 6)) return false;
  at += 10;
  const std::size_t idLength = bigEndian16(packet, at);
  at += 2;
  return packet.size() >= at + idLength && packet.substr(at, idLength) == ClientId;
}

TMqttConnectWaker::TMqttConnectWaker() : FClientId("webapi-wake-" + randomMqttClientId()) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || FWake < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return;
  }
  FPeer = std::thread([this, listener] { Serve(listener); });
  try {
    FClient =
        std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                             FClientId, mqtt::create_options(MQTTVERSION_3_1_1));
    // No keep-alive: the peer is ours and never goes quiet on its own.
    auto options = mqtt::connect_options_builder()
                       .clean_session(true)
                       .mqtt_version(MQTTVERSION_3_1_1)
                       .keep_alive_interval(std::chrono::seconds(0))
                       .connect_timeout(std::chrono::milliseconds(kHelloMs))
                       .finalize();
    FClient->connect(options)->wait_for(kConnectWait);
    FActive = FClient->is_connected();
  } catch (const mqtt::exception&) {
    // The library cannot reach the peer: inert.
  }
}

TMqttConnectWaker::~TMqttConnectWaker() {
  if (FClient) {
    try {
      if (FClient->is_connected()) FClient->disconnect()->wait_for(std::chrono::seconds(1));
    } catch (const mqtt::exception&) {
      // Gone already.
    }
    FClient.reset();
  }
  FStopping = true;
  if (FWake >= 0) signal(FWake);
  if (FPeer.joinable()) FPeer.join();
  if (FWake >= 0) ::close(FWake);
}

void TMqttConnectWaker::Begin() {
  if (FStarting.fetch_add(1) == 0 && FWake >= 0) signal(FWake);
}

void TMqttConnectWaker::End() {
  FStarting.fetch_sub(1);
}

void TMqttConnectWaker::Serve(int listener) {
  // The library's connection is the first whose CONNECT names our client; any other is closed.
  int peer = -1;
  while (!FStopping && peer < 0) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {FWake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) drain(FWake);
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    if (IsConnectFrom(readHello(accepted), FClientId) &&
        sendAll(accepted, std::string_view("\x20\x02\0\0", 4))) {
      peer = accepted;
    } else {
      ::close(accepted);
    }
  }
  ::close(listener);
  if (peer < 0) return;

  // Pokes every kPokeEvery while connections start; otherwise sleeps until one does. What the library sends
  // (its DISCONNECT at the end) is read and dropped; its leaving ends the peer.
  auto next = TClock::now();
  while (!FStopping) {
    int timeout = -1;
    if (FStarting.load() > 0) {
      const auto now = TClock::now();
      if (now >= next) {
        if (sendAll(peer, std::string_view("\xD0\0", 2))) FPokes.fetch_add(1);
        next = now + kPokeEvery;
      }
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    }
    pollfd fds[2] = {{peer, POLLIN, 0}, {FWake, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      drain(FWake);
      next = TClock::now() + kPokeEvery;  // the connection just begun is not in the library's poll yet
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[256];
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  FActive = false;
  ::close(peer);
}

}  // namespace webapi
