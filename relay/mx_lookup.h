// Mail exchangers of a domain: the DNS answer parser (pure, bytes in) and
// the system resolver built on glibc's stub resolver and getaddrinfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;  // lower case, no final dot; empty for the root (null MX)
};

// Reads the MX records of the answer section of a DNS message (RFC 1035
// section 4.1), following compression pointers, sorted by preference (equal
// preferences keep their order). False when the message is cut short or
// malformed.
bool ParseMxAnswer(const unsigned char* message, std::size_t length, std::vector<MxRecord>& out);

// "host" or "host:port" (port 25 when absent); an IPv6 address in brackets
// ("[::1]:2525", "[IPv6:::1]"; the host keeps its brackets) or bare
// ("::1", no port then). False for an empty host, an unclosed bracket or a
// port outside 1..65535.
bool SplitHostPort(const std::string& text, std::string& host, unsigned& port);
