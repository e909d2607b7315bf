// A new DKIM key and the DNS records that go with it: the key record
// (RFC 6376 section 3.6.1, RFC 8463 for Ed25519) and the SPF and DMARC
// records of a server that sends only its own mail.
#pragma once

#include <string>
#include <vector>

enum class DkimKeyType { Rsa2048, Ed25519 };

// Writes a new private key (PEM) to `path`, readable by its owner only;
// never over an existing file. Returns the key record's text
// ("v=DKIM1; k=...; p=..."), or "" with the reason in `why`.
std::string MakeDkimKey(DkimKeyType type, const std::string& path, std::string& why);

// The zone file lines to publish for `domain`: the key record under
// "<selector>._domainkey", in strings of at most 255 bytes (RFC 1035
// section 3.3.14), then SPF (RFC 7208) and DMARC (RFC 7489).
std::vector<std::string> DnsRecords(const std::string& domain, const std::string& selector,
                                    const std::string& keyRecord);
