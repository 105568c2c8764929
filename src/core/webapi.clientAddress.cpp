/*
 * Reduces IPv4, IPv6 and IPv4-mapped text to the same 16 bytes, so that one bitwise comparison
 * serves them all. A parsed range keeps a prefix length out of those 128 bits, and a lookup tests
 * that many leading bits. The forwarded-header walk checks the peer first, then canonicalises each
 * hop before looking it up, so the spelling of an entry does not affect the outcome.
 */
#include "webapi.clientAddress.hpp"
#include "webapi.text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace webapi {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 16 bytes of an address, IPv4 mapped into IPv6; false for anything else (host names, ports, zones).
bool parseAddress(std::string_view text, std::array<std::uint8_t, 16>& bytes, bool& v4) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton reads up to a terminating zero, which a view does not promise.
  const std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
    std::memcpy(bytes.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  std::memcpy(bytes.data(), a6.s6_addr, 16);
  v4 = std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
  return true;
}

}  // namespace

std::string CanonicalAddress(std::string_view Text) {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  if (!parseAddress(Text, bytes, v4)) return {};
  char out[INET6_ADDRSTRLEN];
  const char* written = v4 ? inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out)
                           : inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return written != nullptr ? std::string(written) : std::string();
}

TAddressRanges TAddressRanges::Parse(std::string_view List) {
  TAddressRanges ranges;
  std::size_t at = 0;
  while (at < List.size()) {
    const std::size_t end = List.find_first_of(", \t", at);
    const std::string_view entry = List.substr(at, end == std::string_view::npos ? List.npos : end - at);
    at = end == std::string_view::npos ? List.size() : end + 1;
    // Adjacent separators, as in "a, b", leave an empty piece between them.
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    TRange range;
    bool v4 = false;
    bool valid = parseAddress(entry.substr(0, slash), range.Bytes, v4);
    range.Bits = 128;
    if (valid && slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      int n = 0;
      // The loop keeps accumulating even after a bad character; the limit of three characters
      // keeps n from overflowing.
      valid = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        valid = valid && c >= '0' && c <= '9';
        n = n * 10 + (c - '0');
      }
      valid = valid && n <= (v4 ? 32 : 128);
      range.Bits = v4 ? n + 96 : n;
    }
    if (!valid) throw std::invalid_argument("'" + std::string(entry) + "' is no address or CIDR range");
    ranges.FRanges.push_back(range);
  }
  return ranges;
}

bool TAddressRanges::Contains(std::string_view Address) const {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  if (FRanges.empty() || !parseAddress(Address, bytes, v4)) return false;
  for (const TRange& r : FRanges) {
    const int whole = r.Bits / 8, rest = r.Bits % 8;
    if (!std::equal(r.Bytes.begin(), r.Bytes.begin() + whole, bytes.begin())) continue;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if (rest == 0 || (r.Bytes[whole] & mask) == (bytes[whole] & mask)) return true;
  }
  return false;
}

std::string ForwardedClient(std::string_view Peer, std::string_view ForwardedFor,
                            const TAddressRanges& Trusted) {
  const std::string peer(Peer);
  if (trimBlanks(ForwardedFor).empty() || !Trusted.Contains(Peer)) return peer;
  std::vector<std::string> hops;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = ForwardedFor.find(',', at);
    // Without a further comma the length is oversized and substr stops at the end of the text. An
    // empty entry, as after a trailing comma, gives no address and so falls back to the peer.
    const std::string canonical = CanonicalAddress(trimBlanks(ForwardedFor.substr(at, comma - at)));
    if (canonical.empty()) return peer;  // garbage anywhere: none of it is believed
    hops.push_back(canonical);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop)
    if (!Trusted.Contains(*hop)) return *hop;
  return hops.front();
}

}  // namespace webapi
