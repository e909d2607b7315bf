// The system resolver behind MakeSystemResolver: MX records through glibc's
// stub resolver (res_nquery, one state per call so workers never share
// one), addresses through getaddrinfo, IPv6 (AAAA) and IPv4 (A) alike.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/ascii.h"
#include "platform/ip_address.h"
#include "relay/mx_lookup.h"
#include "relay/smtp_client.h"

namespace {

// The addresses of `name`, both families, in getaddrinfo's order (RFC 6724
// section 6: the preferred destination first). The caller tries them in
// turn, so when one family cannot be reached the other is tried next.
// `gone` is set when the name does not exist.
std::vector<std::string> AddressesOf(const std::string& name, bool* gone = nullptr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<std::string> found;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (gone) *gone = (rc == EAI_NONAME);
  if (rc != 0) return found;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    platform::IpAddress address;
    unsigned port = 0;
    if (!platform::FromSocketAddress(a->ai_addr, address, port)) continue;
    std::string text = platform::IpAddressText(address);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
  }
  freeaddrinfo(list);
  return found;
}

void AddPeers(std::vector<RelayPeer>& peers, const std::string& name, unsigned port) {
  for (const std::string& address : AddressesOf(name)) peers.push_back({name, address, port});
}

// "127.0.0.2", "::1", or an address literal (RFC 5321 section 4.1.3):
// "[127.0.0.2]", "[IPv6:::1]" (the tag in any letter case); for a smart
// host also "[::1]", as addresses with a port are usually written
// (RFC 3986 section 3.2.2). `address` is the plain numeric text.
bool NumericAddress(const std::string& domain, std::string& address) {
  std::string text = domain;
  bool tagged = false;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    tagged = platform::ToLowerAscii(text.substr(0, 5)) == "ipv6:";
    if (tagged) text = text.substr(5);
  }
  platform::IpAddress parsed;
  if (!platform::ParseIpAddress(text, parsed) || (tagged && !parsed.v6)) return false;
  address = platform::IpAddressText(parsed);
  return true;
}

enum class MxQuery { Found, NoRecords, NoDomain, Failed };

MxQuery QueryMx(const std::string& domain, std::vector<MxRecord>& records) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return MxQuery::Failed;
  std::vector<unsigned char> answer(64 * 1024);
  const int n = res_nquery(&state, domain.c_str(), ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND) return MxQuery::NoDomain;
    return herr == NO_DATA ? MxQuery::NoRecords : MxQuery::Failed;
  }
  if (!ParseMxAnswer(answer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), answer.size()), records)) {
    return MxQuery::Failed;
  }
  return records.empty() ? MxQuery::NoRecords : MxQuery::Found;  // e.g. only a CNAME came back
}

// RFC 5321 section 5.1: exchangers of equal preference are tried in a
// random order, so that mail spreads over them.
std::vector<MxRecord> EqualPreferencesShuffled(std::vector<MxRecord> records) {
  thread_local std::mt19937 random{std::random_device{}()};
  for (auto first = records.begin(); first != records.end();) {
    auto last =
        std::find_if(first, records.end(), [&](const MxRecord& r) { return r.preference != first->preference; });
    std::shuffle(first, last, random);
    first = last;
  }
  return records;
}

class SystemResolver : public RelayResolver {
 public:
  explicit SystemResolver(std::string relayHost) : relayHost_(std::move(relayHost)) {}

  std::vector<RelayPeer> PeersFor(const std::string& domain, bool& permanent, std::string& why) override {
    std::string status;
    return PeersFor(domain, permanent, why, status);
  }

  std::vector<RelayPeer> PeersFor(const std::string& domain, bool& permanent, std::string& why,
                                  std::string& status) override {
    permanent = false;
    status.clear();
    std::vector<RelayPeer> peers;
    std::string address;
    if (!relayHost_.empty()) {
      std::string host;
      unsigned port = 25;
      if (!SplitHostPort(relayHost_, host, port)) {
        why = "relay host \"" + relayHost_ + "\" is not host or host:port";
      } else if (NumericAddress(host, address)) {
        peers.push_back({host, address, port});
      } else {
        AddPeers(peers, host, port);
        if (peers.empty()) why = "relay host " + host + " has no address";
      }
      return peers;
    }
    if (NumericAddress(domain, address)) {
      peers.push_back({domain, address, 25});
      return peers;
    }
    if (!domain.empty() && domain.front() == '[') {  // e.g. a general literal "[tag:...]"
      permanent = true;
      why = "address literal " + domain + " is not an IP address";
      return peers;
    }
    std::vector<MxRecord> records;
    switch (QueryMx(domain, records)) {
      case MxQuery::NoDomain:
        permanent = true;
        status = "5.1.2";  // RFC 3463: bad destination system address
        why = "domain " + domain + " does not exist";
        return peers;
      case MxQuery::Failed: why = "MX lookup for " + domain + " failed"; return peers;
      case MxQuery::Found: return Exchangers(domain, records, permanent, why, status);
      case MxQuery::NoRecords: break;
    }
    // No MX record: the candidates in their order, the first that resolves.
    for (const std::string& candidate : {"smtp." + domain, domain, "www." + domain}) {
      AddPeers(peers, candidate, 25);
      if (!peers.empty()) return peers;
    }
    why = "no address for " + domain;
    return peers;
  }

 private:
  static std::vector<RelayPeer> Exchangers(const std::string& domain, const std::vector<MxRecord>& records,
                                           bool& permanent, std::string& why, std::string& status) {
    std::vector<RelayPeer> peers;
    for (const MxRecord& mx : records) {
      if (mx.exchange.empty()) {  // RFC 7505: the domain accepts no mail
        permanent = true;
        status = "5.1.10";  // RFC 7505 section 4.2
        why = "domain " + domain + " accepts no mail (null MX)";
        return {};
      }
    }
    for (const MxRecord& mx : EqualPreferencesShuffled(records)) AddPeers(peers, mx.exchange, 25);
    if (peers.empty()) why = "no address for the mail exchangers of " + domain;
    return peers;
  }

  std::string relayHost_;
};

}  // namespace

std::unique_ptr<RelayResolver> MakeSystemResolver(const std::string& relayHost) {
  return std::make_unique<SystemResolver>(platform::ToLowerAscii(relayHost));
}
