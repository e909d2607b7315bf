// Whether this machine has the IPv6 loopback address ::1, for the tests
// that need it: a container or kernel without IPv6 has none, and such a
// test is skipped with this message rather than failing.
#pragma once

#include <fstream>
#include <string>

namespace testing_support {

inline constexpr const char* kNoIpv6Loopback = "no IPv6 loopback (::1 is not in /proc/net/if_inet6)";

inline bool HasIpv6Loopback() {
  std::ifstream table("/proc/net/if_inet6");
  std::string address;
  std::string rest;
  while (table >> address && std::getline(table, rest)) {
    if (address == "00000000000000000000000000000001") return true;
  }
  return false;
}

}  // namespace testing_support
