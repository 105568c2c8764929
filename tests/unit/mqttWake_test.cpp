// The waker's peer takes only the library's own connection: a CONNECT that names the waker's client.
#include <gtest/gtest.h>

#include <string>

#include "webapi.dao.mqttWake.hpp"

namespace webapi::test {
namespace {

// A CONNECT as an MQTT 3.1.1 client sends it (clean session, no keep-alive), naming the client `id`.
std::string connectPacket(const std::string& id, const std::string& protocol = "MQTT") {
  std::string body;
  body += '\0';
  body += static_cast<char>(protocol.size());
  body += protocol;
  body += '\x04';  // level 4: 3.1.1
  body += '\x02';  // clean session
  body += std::string("\0\0", 2);
  body += static_cast<char>(id.size() >> 8);
  body += static_cast<char>(id.size() & 0xFF);
  body += id;
  std::string packet(1, '\x10');
  for (std::size_t left = body.size();;) {  // the remaining length, seven bits a byte
    const auto digit = static_cast<char>(left % 128);
    left /= 128;
    packet += left > 0 ? static_cast<char>(digit | 0x80) : digit;
    if (left == 0) break;
  }
  return packet + body;
}

TEST(MqttConnectWaker, TakesOnlyAWholeConnectNamingItsClient) {
  const std::string id = "webapi-wake-0123456789ABCDEFGHIJKLM";
  const std::string good = connectPacket(id);
  const std::string longId(200, 'x');  // a remaining length of two bytes
  std::string otherType = good;
  otherType[0] = '\x20';
  std::string idTooLong = good;
  idTooLong[idTooLong.size() - id.size() - 1] = '\x7F';  // says 127 bytes, holds fewer
  struct TCase {
    const char* What;
    std::string Packet, Id;
    bool Taken;
  } cases[] = {
      {"its own CONNECT", good, id, true},
      {"its own CONNECT, more bytes behind it", good + "\xE0", id, true},
      {"a long identifier", connectPacket(longId), longId, true},
      {"another client", connectPacket(id.substr(0, id.size() - 1) + "N"), id, false},
      {"a prefix of the identifier", connectPacket(id.substr(0, 12)), id, false},
      {"cut short", good.substr(0, good.size() - 1), id, false},
      {"not a CONNECT", otherType, id, false},
      {"MQTT 3.1's protocol name", connectPacket(id, "MQIsdp"), id, false},
      {"an identifier longer than the packet", idTooLong, id, false},
      {"a remaining length of five bytes", std::string("\x10\xFF\xFF\xFF\xFF\x01", 6), id, false},
      {"nothing", "", id, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(IsConnectFrom(c.Packet, c.Id), c.Taken) << c.What;
}

}  // namespace
}  // namespace webapi::test
