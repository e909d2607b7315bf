// The relay's SMTP client: one blocking conversation hands one stored
// message to one recipient at another host (RFC 5321), through the mail
// exchangers of the recipient's domain or a smart host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// TLS in the conversation (RFC 3207).
enum class RelayTls {
  Off,      // HELO and clear text only: no TLS configured and no RelayTls
  May,      // EHLO, and STARTTLS when offered; any certificate will do
  Encrypt,  // as May, but never in clear: no STARTTLS is a temporary failure
  Verify,   // as Encrypt, and the certificate must verify for the peer's name
};

// The relay's TLS from the RelayTls setting (letter case ignored) and
// whether the server has a certificate configured; an unknown value sets
// `unknown` and counts as May.
RelayTls RelayTlsFromSettings(const std::string& setting, bool serverHasTls, bool& unknown);

// The account the relay logs in with at the smart host (RFC 4954).
struct RelayLogin {
  std::string user;
  std::string password;
};

struct DeliveryJob {
  std::string domain;         // the recipient's domain, lower case
  std::string senderCommand;  // "mail from:<...>", no line end
  std::string recipientLine;  // "rcpt to:<...>", no line end
  std::string dataFile;       // the stored data file, e.g. "mail/<name>.in"
  std::string heloName;       // our own name for HELO
  RelayTls tls = RelayTls::Off;
  std::string signature{};  // a header field sent before the stored data (lines ending CR LF), or ""
  // With a login the conversation is never held in clear: tls counts as
  // Encrypt at least, and AUTH follows the EHLO after STARTTLS.
  std::optional<RelayLogin> login{};
};

enum class DeliveryOutcome {
  Delivered,  // accepted, and QUIT answered with 2xx
  Temporary,  // try again later: network errors, time-outs, 4xx, lookups that may succeed later
  Permanent,  // give this recipient up now: 5xx to MAIL, RCPT or the data, a domain that does not exist
};

struct DeliveryResult {
  DeliveryOutcome outcome = DeliveryOutcome::Temporary;
  std::string peer;    // the host last talked to ("name [address]"), for the log
  std::string detail;  // the remote reply that decided, or the local reason; one line
  std::string reply{};   // the whole remote reply that decided (SmtpReplyReader::Whole), or ""
  std::string status{};  // the RFC 3463 status of a local reason for giving up, or ""
  std::string tls{};   // for the log: the TLS version used, or why it went in clear after all; empty in clear
};

// One address to try, in order of preference.
struct RelayPeer {
  std::string name;     // the exchanger's (or smart host's) name
  std::string address;  // numeric IPv4 address
  unsigned port = 25;
};

// Where a domain's mail goes. A seam: tests hand in their own.
class RelayResolver {
 public:
  virtual ~RelayResolver() = default;
  // The peers in the order to try them. Empty when none can be had; then
  // `permanent` tells whether the domain cannot receive mail at all (it
  // does not exist) and `why` says what went wrong.
  virtual std::vector<RelayPeer> PeersFor(const std::string& domain, bool& permanent, std::string& why) = 0;
  // The same, with the RFC 3463 status of a permanent failure in `status`
  // ("" when none more exact than 5.0.0 applies).
  virtual std::vector<RelayPeer> PeersFor(const std::string& domain, bool& permanent, std::string& why,
                                          std::string& status) {
    status.clear();
    return PeersFor(domain, permanent, why);
  }
};

// The system resolver: with `relayHost` ("host" or "host:port") every
// domain goes there; otherwise the domain's MX records, lowest preference
// first (RFC 5321 section 5.1), each exchanger's addresses in turn, and
// only without MX records "smtp." + domain, the domain, "www." + domain.
std::unique_ptr<RelayResolver> MakeSystemResolver(const std::string& relayHost);

// Holds the conversation with the first peer that answers; send and receive
// time out after timeoutMs each.
DeliveryResult DeliverRemote(const DeliveryJob& job, RelayResolver& resolver, int timeoutMs = 60000);
