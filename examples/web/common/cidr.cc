/*
 * Parses textual IPv4 and IPv6 networks and compares addresses with them bit by bit. Networks and
 * addresses both pass through ParseAddress, so the two families share one 16-byte layout and
 * SamePrefix needs no case for either. Parse fixes the prefix length in that layout and Contains
 * relies on it. ClientAddress uses Contains to step back through a forwarded list, one entry per
 * turn.
 */
#include "veltra/examples/web/common/cidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace veltra::examples::web {
namespace {

// The address as 16 bytes, IPv4 as IPv4-mapped IPv6; `v4` tells which it was.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text, bool& v4) {
  // inet_pton needs a terminated string and a view may lack the terminator; refusing sizes from
  // INET6_ADDRSTRLEN up leaves at least one zero byte at the end of buf.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    v4 = true;
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    v4 = false;
    std::memcpy(out.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // With 128 bits the loop leaves i at 16, so returning here also keeps the reads below inside the
  // arrays.
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

std::optional<Cidr> Cidr::Parse(std::string_view text) {
  std::string_view host = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    host = text.substr(0, slash);
    const std::string_view p = text.substr(slash + 1);
    int v = -1;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    bits = v;
  }
  bool v4 = false;
  auto addr = ParseAddress(host, v4);
  if (!addr) return std::nullopt;
  const int width = v4 ? 32 : 128;
  const int b = bits.value_or(width);
  if (b < 0 || b > width) return std::nullopt;
  Cidr c;
  c.addr_ = *addr;
  c.prefix_ = b + (128 - width);
  // No host bits: the network address itself.
  std::array<uint8_t, 16> zeroHost = c.addr_;
  for (int bit = c.prefix_; bit < 128; ++bit) {
    zeroHost[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  if (zeroHost != c.addr_) return std::nullopt;
  c.text_ = std::string(text);
  return c;
}

bool Cidr::Contains(std::string_view ip) const {
  bool v4 = false;
  auto addr = ParseAddress(ip, v4);
  return addr && SamePrefix(*addr, addr_, prefix_);
}

std::string_view ClientAddress(std::string_view peer, std::string_view forwardedFor,
                               std::span<const Cidr> trusted) {
  auto isTrusted = [&](std::string_view ip) {
    for (const Cidr& net : trusted) {
      if (net.Contains(ip)) return true;
    }
    return false;
  };
  std::string_view client = peer;
  std::string_view rest = forwardedFor;
  while (isTrusted(client) && !rest.empty()) {
    const size_t comma = rest.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    // Each turn shortens rest, so the walk ends. The result is a view into peer or forwardedFor,
    // whose text must outlive it.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    bool v4 = false;
    if (!ParseAddress(entry, v4)) break;
    client = entry;
  }
  return client;
}

}  // namespace veltra::examples::web
