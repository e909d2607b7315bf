/*
 * Decides whether a client may relay by testing its address against a comma-separated network
 * list. The list is walked entry by entry, and the first network that holds the address settles
 * it; an unreadable address is refused before the list is looked at.
 */
#include "reception/relay_trust.h"

#include <charconv>

#include "platform/ip_address.h"

namespace {

// Loopback, the RFC 1918 networks and IPv4 link-local, and their IPv6
// counterparts: loopback, unique local (RFC 4193) and link-local.
constexpr const char* kPrivateNetworks =
    "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1/128,fc00::/7,fe80::/10";

bool InNetwork(const platform::IpAddress& address, const std::string& cidr) {
  std::size_t slash = cidr.find('/');
  platform::IpAddress network;
  if (!platform::ParseIpAddress(cidr.substr(0, slash), network)) return false;
  int bits = network.Bits();
  if (slash != std::string::npos) {
    std::string len = cidr.substr(slash + 1);
    auto [end, error] = std::from_chars(len.data(), len.data() + len.size(), bits);
    // Parsing stops at the first non-digit, so "8x" would pass as 8 without the end check; "-1"
    // does parse, and the range check refuses it.
    if (len.empty() || error != std::errc() || end != len.data() + len.size() || bits < 0 || bits > network.Bits()) {
      return false;
    }
  }
  return platform::SamePrefix(address, network, bits);
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

bool IsTrustedRelayClient(const std::string& peer_address, const std::string& relay_networks) {
  platform::IpAddress address;
  if (!platform::ParseIpAddress(peer_address, address)) return false;
  // Only a blank setting selects the defaults: "," is not blank, yields no entries and so matches
  // nobody.
  std::string list = Trim(relay_networks).empty() ? kPrivateNetworks : relay_networks;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string entry = Trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty() && InNetwork(address, entry)) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}
