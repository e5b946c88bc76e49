// An IPv4 or IPv6 network in CIDR notation, for deciding which peers are
// trusted proxies.
#ifndef VELTRA_EXAMPLES_WEB_COMMON_CIDR_H_
#define VELTRA_EXAMPLES_WEB_COMMON_CIDR_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltra::examples::web {

class Cidr {
 public:
  // "10.0.0.0/8", "192.0.2.7" (a /32), "fd00::/8", "::1" (a /128). An IPv4
  // network also holds the IPv4-mapped IPv6 forms of its addresses
  // ("::ffff:10.1.2.3"). None for anything else, host bits set included
  // ("10.0.0.1/8"): such a typo would trust more or less than meant.
  static std::optional<Cidr> Parse(std::string_view text);

  // Whether the address `ip` (textual, as a peer address is shown) lies in
  // the network; false for text that is no address.
  bool Contains(std::string_view ip) const;

  // The network as given, e.g. "10.0.0.0/8".
  const std::string& Text() const { return text_; }

 private:
  std::array<uint8_t, 16> addr_{};  // IPv4 networks as IPv4-mapped IPv6
  int prefix_ = 0;                  // of the 128 bits
  std::string text_;
};

// The client's address for a request from `peer` with the X-Forwarded-For
// value `forwardedFor` (empty when it has none): the peer itself unless it
// is one of `trusted`; otherwise the list is walked from its end (the entry
// the peer added) towards its start while the address at hand is trusted,
// and the first address that is not trusted is the client's. An entry that
// is no IP address ends the walk: what lies before it cannot be believed.
std::string_view ClientAddress(std::string_view peer, std::string_view forwardedFor,
                               std::span<const Cidr> trusted);

}  // namespace veltra::examples::web

#endif  // VELTRA_EXAMPLES_WEB_COMMON_CIDR_H_
