#include "reception/relay_trust.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdint>

namespace {

bool ParseAddress(const std::string& text, std::uint32_t& out) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  out = ntohl(addr.s_addr);
  return true;
}

bool InNetwork(std::uint32_t address, const std::string& cidr) {
  std::size_t slash = cidr.find('/');
  std::uint32_t network = 0;
  if (!ParseAddress(cidr.substr(0, slash), network)) return false;
  int bits = 32;
  if (slash != std::string::npos) {
    std::string len = cidr.substr(slash + 1);
    auto [end, error] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (len.empty() || error != std::errc() || end != len.data() + len.size() || bits < 0 || bits > 32) return false;
  }
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

bool IsTrustedRelayClient(const std::string& peer_address, const std::string& relay_networks) {
  std::uint32_t address = 0;
  if (!ParseAddress(peer_address, address)) return false;
  std::string list = Trim(relay_networks).empty() ? "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16"
                                                  : relay_networks;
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
