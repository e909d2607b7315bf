// Which clients may hand in mail for hosts this server does not serve.
#pragma once

#include <string>

// True when the peer address lies in one of the networks: the setting's
// comma-separated CIDR list ("10.0.0.0/8, 192.0.2.7"), or, when the setting
// is empty, loopback and the private networks (10/8, 172.16/12, 192.168/16,
// 169.254/16). Entries that do not parse are ignored.
bool IsTrustedRelayClient(const std::string& peer_address, const std::string& relay_networks);
