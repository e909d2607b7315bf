// Which clients may hand in mail for hosts this server does not serve.
#pragma once

#include <string>

// True when the peer address lies in one of the networks: the setting's
// comma-separated CIDR list of IPv4 and IPv6 networks ("10.0.0.0/8,
// 192.0.2.7, 2001:db8::/32"), or, when the setting is empty, loopback and
// the private networks (10/8, 172.16/12, 192.168/16, 169.254/16, ::1,
// fc00::/7, fe80::/10). An IPv4 network never holds an IPv6 address nor
// the reverse; entries that do not parse are ignored.
bool IsTrustedRelayClient(const std::string& peer_address, const std::string& relay_networks);
