#pragma once
// Prompt acceptance of the per-request broker connections.
//
// The broker client library reads every broker connection of the process on one thread, whose poll (a 1 s
// time-out) takes up a connection started meanwhile only once it ends: on traffic of another connection, else
// after that second. With few exchanges busy, a new connection thus waits most of a second for the broker's
// acceptance, though the broker answers within a millisecond. The waker keeps one more connection in that
// poll, to a peer of its own on loopback that speaks just enough MQTT, and has the peer send it a PINGRESP
// every few milliseconds while connections are starting: the poll ends and takes them up. Nothing of it
// reaches the broker.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace mqtt {
class async_client;
}

namespace webapi {

class TMqttConnectWaker {
 public:
  // Opens the peer and connects the library to it. Inert (a waker that never pokes) when either fails: the
  // exchanges then wait as they would without it.
  TMqttConnectWaker();
  ~TMqttConnectWaker();
  TMqttConnectWaker(const TMqttConnectWaker&) = delete;
  TMqttConnectWaker& operator=(const TMqttConnectWaker&) = delete;

  // A broker connection starts (from any thread); each Begin is ended by one End, once it is accepted or
  // given up. The peer pokes while any has begun and not ended.
  void Begin();
  void End();

  // Whether the library's connection to the peer is up, how often the peer has poked it, and how many
  // connections have begun and not ended: for tests.
  bool Active() const { return FActive.load(); }
  std::uint64_t Pokes() const { return FPokes.load(); }
  std::size_t Starting() const { return FStarting.load(); }

 private:
  void Serve(int listener);

  std::string FClientId;  // what the library's connection must name itself, so no stranger takes its place
  int FWake = -1;         // eventfd: a start has begun, or the waker stops
  std::atomic<std::size_t> FStarting{0};
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::atomic<std::uint64_t> FPokes{0};
  std::thread FPeer;
  std::unique_ptr<mqtt::async_client> FClient;  // declared last: it goes before the peer it talks to
};

// Whether Packet, the bytes a connection sent first, is a whole MQTT CONNECT naming the client ClientId.
bool IsConnectFrom(std::string_view Packet, std::string_view ClientId);

}  // namespace webapi
