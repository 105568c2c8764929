#pragma once
// Who the client is when connections come through proxies the operator trusts: the peer's address unless the
// peer is one of them, then the right-most X-Forwarded-For entry that is not. Everything a client sends is
// read strictly, so a forged or garbled header never decides whose limits a request counts against.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webapi {

// An IPv4 or IPv6 address in its usual text ("192.0.2.7", "2001:db8::1"), its canonical form; IPv4-mapped
// IPv6 addresses ("::ffff:192.0.2.7") come out as IPv4. Empty when the text is no address.
std::string CanonicalAddress(std::string_view Text);

// Addresses and CIDR ranges ("10.0.0.0/8", "2001:db8::/32", "127.0.0.1"), IPv4 and IPv6.
class TAddressRanges {
 public:
  // Entries separated by commas or blanks; throws std::invalid_argument naming the first entry that is no
  // address or range.
  static TAddressRanges Parse(std::string_view List);
  bool Contains(std::string_view Address) const;
  bool Empty() const { return FRanges.empty(); }

 private:
  struct TRange {
    std::array<std::uint8_t, 16> Bytes{};  // IPv4 as IPv4-mapped IPv6
    int Bits = 0;                          // of the 128
  };
  std::vector<TRange> FRanges;
};

// The client of a request that `Peer` sent with the X-Forwarded-For fields `ForwardedFor` (several fields
// joined by commas, in order). A peer outside `Trusted`, no header, or a header with anything but addresses
// in it: the peer. Otherwise the right-most entry outside `Trusted`, or the left-most when all are trusted.
std::string ForwardedClient(std::string_view Peer, std::string_view ForwardedFor,
                            const TAddressRanges& Trusted);

}  // namespace webapi
