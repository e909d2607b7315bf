// The relay's SMTP client: blocking conversations hand one stored message
// to its recipients at other hosts (RFC 5321), through the mail exchangers
// of each recipient's domain or a smart host: one transaction for all the
// recipients that go to the same exchanger, over a connection that later
// messages to that exchanger may use again.
#pragma once

#include <chrono>
#include <functional>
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

// One recipient of a job.
struct RelayRecipient {
  std::string domain;  // lower case
  std::string line;    // "rcpt to:<...>", no line end
};

struct DeliveryJob {
  std::vector<RelayRecipient> recipients;
  std::string senderCommand;  // "mail from:<...>", no line end
  std::string dataFile;       // the stored data file, e.g. "mail/<name>.in"
  std::string heloName;       // our own name for HELO
  RelayTls tls = RelayTls::Off;
  std::string signature{};  // a header field sent before the stored data (lines ending CR LF), or ""
  // With a login the conversation is never held in clear: tls counts as
  // Encrypt at least, and AUTH follows the EHLO after STARTTLS.
  std::optional<RelayLogin> login{};
};

enum class DeliveryOutcome {
  Delivered,  // 2xx to the end of the data, whatever QUIT then met (RFC 5321 section 6.1)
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
  // Temporary only: the exchanger ("address:port") that had no free
  // connection, so nothing was sent; the message waits in the queue for
  // it, without a try counted. Empty otherwise.
  std::string waitingFor{};
  // Delivered only, for the log: a refused QUIT or the connection lost at it
  // right after this recipient's transaction; or "".
  std::string quitFailure{};
  // One result for each of the job's recipients, in their order; empty when
  // this one holds for all of them.
  std::vector<DeliveryResult> each{};
};

// One address to try, in order of preference.
struct RelayPeer {
  std::string name;     // the exchanger's (or smart host's) name
  std::string address;  // numeric IPv4 or IPv6 address (no brackets)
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

// How long each step may take for its whole reply, however the receiver
// trickles it (RFC 5321 section 4.5.3.2 gives the minimums).
struct StepTimeouts {
  std::chrono::milliseconds connect{60'000};
  std::chrono::milliseconds greeting{300'000};  // and EHLO, STARTTLS, AUTH, RSET
  std::chrono::milliseconds mail{300'000};
  std::chrono::milliseconds rcpt{300'000};
  std::chrono::milliseconds data{120'000};       // the reply to DATA
  std::chrono::milliseconds dataBlock{180'000};  // each send of the data
  std::chrono::milliseconds dataEnd{600'000};    // the reply after the data
  std::chrono::milliseconds quit{30'000};
  // A reply that has begun must end within this, whatever the step allows:
  // a receiver sends its reply at once, so one that keeps growing is hostile.
  std::chrono::milliseconds replyGrowth{60'000};
  // A reply slower than this, though in time, still tells of a receiver
  // that holds workers long: its exchanger's connections start again at 2.
  std::chrono::milliseconds slowReply{30'000};
};

struct ConversationSettings {
  StepTimeouts timeouts{};
  // "RelayDestinationConcurrency": the most connections to one exchanger,
  // reached from 2 by one more for each transaction it completes in time.
  int destinationConcurrency = 10;
  int transactionsPerConnection = 100;            // then QUIT and a new connection
  std::chrono::milliseconds idleClose{5000};      // an unused open connection is closed after this; 0: at once
  // Whether older mail waits for a connection to this exchanger
  // ("address:port"): then this job waits behind it, as if it were full.
  std::function<bool(const std::string& destination)> behindOthers{};
};

// The settings: RelayDestinationConcurrency (10 when absent or 0), and
// RelayStepTimeoutMs, for tests only, which shortens every step to it (and
// the slow reply to half of it).
ConversationSettings CurrentConversationSettings();

// Holds the conversations with the first peer of each destination that
// answers.
DeliveryResult DeliverRemote(const DeliveryJob& job, RelayResolver& resolver,
                             const ConversationSettings& settings = CurrentConversationSettings());
