// Numeric IPv4 and IPv6 addresses: parsing, the text a log line shows,
// socket addresses for connect and bind, and prefix comparison (CIDR).
// IPv4 clients of a dual-stack listener arrive as IPv4-mapped IPv6
// addresses (RFC 4291 section 2.5.5.2); every function here turns them
// back into plain IPv4, so the rest of the server sees one form only.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace platform {

struct IpAddress {
  bool v6 = false;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  int Bits() const { return v6 ? 128 : 32; }
};

// Dotted IPv4 or IPv6 text without brackets; false for anything else.
bool ParseIpAddress(const std::string& text, IpAddress& out);

// True when both are of one family and agree in their first `bits` bits.
bool SamePrefix(const IpAddress& a, const IpAddress& b, int bits);

// The address as the log shows it: dotted IPv4, or RFC 5952 IPv6 text.
std::string IpAddressText(const IpAddress& address);

// The address and port of a socket address; false for a family other
// than AF_INET and AF_INET6.
bool FromSocketAddress(const sockaddr* address, IpAddress& out, unsigned& port);

// A socket address for the numeric text and port; false when the text is
// not an address. `length` is what bind and connect take.
bool ToSocketAddress(const std::string& text, unsigned port, sockaddr_storage& out, socklen_t& length);

}  // namespace platform
