/*
 * Converts numeric addresses between text, socket structures and IpAddress values. Both ways in,
 * from text and from a socket, end in the same unmapping step, so SamePrefix can tell families
 * apart by the v6 flag alone. ToSocketAddress goes through the parser too, so mapped text yields
 * an AF_INET socket address.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// ::ffff:a.b.c.d (RFC 4291 section 2.5.5.2) is the IPv4 address a.b.c.d.
void UnmapIpv4(IpAddress& address) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!address.v6 || !std::equal(std::begin(kMapped), std::end(kMapped), address.bytes.begin())) return;
  // Built as a fresh value, so v6 is false and the twelve bytes after the address are zero.
  IpAddress v4;
  std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
  address = v4;
}

}  // namespace

bool ParseIpAddress(const std::string& text, IpAddress& out) {
  out = IpAddress{};
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) return true;
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) != 1) return false;
  out.v6 = true;
  UnmapIpv4(out);
  return true;
}

bool SamePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  if (a.v6 != b.v6 || bits < 0 || bits > a.Bits()) return false;
  // With bits = 20, whole is 2 and rest is 4: two bytes must be equal, then the third is compared
  // under the mask 0xf0.
  const int whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
  const int rest = bits % 8;
  // This return also keeps the index below in range: for 128 bits whole is 16, one past the last
  // byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

std::string IpAddressText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

bool FromSocketAddress(const sockaddr* address, IpAddress& out, unsigned& port) {
  out = IpAddress{};
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied rather than cast, so the caller's buffer needs no particular alignment.
    std::memcpy(&in, address, sizeof in);
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    port = ntohs(in.sin_port);
    return true;
  }
  if (address->sa_family != AF_INET6) return false;
  sockaddr_in6 in6{};
  std::memcpy(&in6, address, sizeof in6);
  out.v6 = true;
  std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
  port = ntohs(in6.sin6_port);
  UnmapIpv4(out);
  return true;
}

bool ToSocketAddress(const std::string& text, unsigned port, sockaddr_storage& out, socklen_t& length) {
  IpAddress address;
  if (!ParseIpAddress(text, address)) return false;
  out = sockaddr_storage{};
  const auto netPort = htons(static_cast<std::uint16_t>(port));
  if (address.v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = netPort;
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    length = sizeof in6;
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = netPort;
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    length = sizeof in;
  }
  return true;
}

}  // namespace platform
