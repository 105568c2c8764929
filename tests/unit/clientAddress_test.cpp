// Who the client is behind trusted proxies: ranges matched bit by bit, X-Forwarded-For read from the right
// and believed only in full.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "webapi.clientAddress.hpp"

namespace webapi {
namespace {

TEST(ClientAddress, RangesMatchTheirPrefixInIPv4AndIPv6) {
  const TAddressRanges ranges =
      TAddressRanges::Parse("10.0.0.0/8, 192.0.2.7 2001:db8::/32,\t127.0.0.0/31,::1");
  struct TCase {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true},  {"11.0.0.0", false},  {"192.0.2.7", true},
      {"192.0.2.8", false},      {"127.0.0.1", true},       {"127.0.0.2", false}, {"2001:db8::1", true},
      {"2001:db8:ffff::", true}, {"2001:db9::1", false},    {"::1", true},        {"::2", false},
      {"::ffff:10.1.2.3", true}, {"not an address", false}, {"", false},          {"10.0.0.1:8080", false},
      {"[::1]", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(ranges.Contains(c.address), c.trusted) << c.address;
  EXPECT_TRUE(TAddressRanges::Parse("0.0.0.0/0").Contains("203.0.113.9"));
  EXPECT_FALSE(TAddressRanges::Parse("0.0.0.0/0").Contains("2001:db8::1"));
  EXPECT_TRUE(TAddressRanges::Parse("::/0").Contains("2001:db8::1"));
  EXPECT_TRUE(TAddressRanges::Parse("10.0.0.0/9").Contains("10.127.0.1"));
  EXPECT_FALSE(TAddressRanges::Parse("10.0.0.0/9").Contains("10.128.0.1"));
  EXPECT_TRUE(TAddressRanges::Parse("").Empty());
  EXPECT_FALSE(TAddressRanges::Parse("").Contains("10.0.0.1"));
  for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x", "proxy.local", "10.0.0",
                          "10.0.0.0/8/8", "/8"})
    EXPECT_THROW(TAddressRanges::Parse(bad), std::invalid_argument) << bad;
}

TEST(ClientAddress, TheClientIsTheRightMostUntrustedHopOfATrustedPeer) {
  const TAddressRanges trusted = TAddressRanges::Parse("127.0.0.1, 10.0.0.0/8");
  struct TCase {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},                           // no header
      {"127.0.0.1", "192.0.2.7", "192.0.2.7"},                  // the proxy's client
      {"127.0.0.1", " 203.0.113.1 , 192.0.2.7 ", "192.0.2.7"},  // a client's own header stays left of it
      {"127.0.0.1", "192.0.2.7, 10.1.1.1", "192.0.2.7"},        // a chain of trusted proxies
      {"127.0.0.1", "10.2.2.2, 10.1.1.1", "10.2.2.2"},          // all trusted: the farthest
      {"127.0.0.1", "2001:DB8::0:1", "2001:db8::1"},            // canonical form
      {"127.0.0.1", "::ffff:192.0.2.7", "192.0.2.7"},           // an IPv4 client as IPv6
      {"127.0.0.1", "192.0.2.7, garbage", "127.0.0.1"},         // garbage anywhere: the peer
      {"127.0.0.1", "192.0.2.7:5000", "127.0.0.1"},             // ports are not ours to guess
      {"127.0.0.1", "192.0.2.7,,10.1.1.1", "127.0.0.1"},        // empty entry
      {"127.0.0.1", "unknown", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.7\r\nX-Injected: 1", "127.0.0.1"},
      {"127.0.0.2", "192.0.2.7", "127.0.0.2"},         // untrusted peer: the header is ignored
      {"::ffff:127.0.0.1", "192.0.2.7", "192.0.2.7"},  // the proxy seen through an IPv6 listener
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ForwardedClient(c.peer, c.forwardedFor, trusted), c.client)
        << c.peer << " / " << c.forwardedFor;
  EXPECT_EQ(ForwardedClient("127.0.0.1", "192.0.2.7", TAddressRanges{}), "127.0.0.1");
  EXPECT_EQ(CanonicalAddress("::FFFF:10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(CanonicalAddress("host"), "");
}

}  // namespace
}  // namespace webapi
