// One conversation per recipient (RFC 5321 section 3.3): greeting, HELO,
// MAIL, RCPT, DATA, the message, QUIT. Peers are tried in order until one
// has accepted MAIL FROM (section 5.1); from then on that peer decides.
// With TLS on, EHLO takes HELO's place and STARTTLS (RFC 3207) comes
// before MAIL when the peer offers it; with a login, AUTH (RFC 4954)
// follows the EHLO under TLS.
#include "relay/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include "core/base64_stream.h"
#include "platform/ascii.h"
#include "platform/tls_client.h"
#include "relay/smtp_reply.h"
#include "relay/wire_data.h"

namespace {

constexpr std::size_t kSendBatch = 64 * 1024;

std::string ErrnoText(int error) {
  switch (error) {
    case EAGAIN:
    case ETIMEDOUT: return "timed out";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET:
    case EPIPE: return "connection reset";
    default: return std::strerror(error);
  }
}

// A blocking IPv4 TCP connection whose sends and receives time out.
class Wire {
 public:
  ~Wire() {
    tls_.reset();  // its close_notify goes out before the socket closes
    if (fd_ >= 0) close(fd_);
  }

  bool Connect(const RelayPeer& peer, int timeoutMs, std::string& why) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(peer.port));
    if (inet_pton(AF_INET, peer.address.c_str(), &to.sin_addr) != 1) {
      why = "not an IPv4 address";
      return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Fail(why);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (errno != EINPROGRESS) return Fail(why);
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, timeoutMs);
      if (ready < 0) return Fail(why);
      if (ready == 0) {
        why = "timed out";
        return false;
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Fail(why);
      if (error != 0) {
        why = ErrnoText(error);
        return false;
      }
    }
    timeval tv{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Fail(why);
    }
    return true;
  }

  // From here on every byte goes through TLS.
  bool StartTls(const std::string& peerName, bool verify, std::string& why) {
    tls_ = platform::TlsClientSession::Start(fd_, peerName, verify, why);
    return tls_ != nullptr;
  }
  std::string TlsVersion() const { return tls_ ? tls_->Version() : ""; }

  bool Send(std::string_view bytes, std::string& why) {
    if (tls_) return tls_->Send(bytes, why);
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(why);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `reader` holds a whole reply; false with `why` otherwise.
  bool Reply(SmtpReplyReader& reader, std::string& why) {
    SmtpReplyReader::Status status = reader.Next();
    char buffer[4096];
    while (status == SmtpReplyReader::Status::Partial) {
      const ssize_t n = Receive(buffer, sizeof buffer, why);
      if (n < 0 && errno == EINTR && !tls_) continue;
      if (n < 0) return false;
      if (n == 0) {
        why = "connection closed";
        return false;
      }
      status = reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (status == SmtpReplyReader::Status::TooLong) why = "reply too long";
    if (status == SmtpReplyReader::Status::Malformed) why = "malformed reply";
    return status == SmtpReplyReader::Status::Complete;
  }

 private:
  bool Fail(std::string& why) {
    why = ErrnoText(errno);
    return false;
  }

  ssize_t Receive(char* buffer, std::size_t size, std::string& why) {
    if (tls_) return tls_->Receive(buffer, size, why);
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n < 0) Fail(why);
    return n;
  }

  int fd_ = -1;
  std::unique_ptr<platform::TlsClientSession> tls_;
};

// Where one conversation stopped: `decided` is false while another peer
// may still be tried (nothing was accepted yet); `tlsFailed` when STARTTLS
// was refused or its handshake failed.
struct Stop {
  DeliveryOutcome outcome;
  std::string detail;
  bool decided;
  bool tlsFailed = false;
  std::string reply{};  // the whole reply that decided, for a failure report
};

Stop Deferred(std::string detail) { return {DeliveryOutcome::Temporary, std::move(detail), false}; }
Stop TlsFailed(std::string detail) { return {DeliveryOutcome::Temporary, std::move(detail), false, true}; }

// Sends `text` (nothing when empty) and reads the reply.
bool Exchange(Wire& wire, SmtpReplyReader& reader, const std::string& text, std::string& why) {
  return (text.empty() || wire.Send(text, why)) && wire.Reply(reader, why);
}

// The exchange, and a Stop unless its reply begins with `digit`.
std::optional<Stop> Expect(Wire& wire, SmtpReplyReader& reader, const std::string& text, int digit) {
  std::string why;
  if (!Exchange(wire, reader, text, why)) return Deferred(why);
  if (reader.Code() / 100 != digit) return Deferred(reader.FirstLine());
  return std::nullopt;
}

// RFC 5321 section 4.1.1.1: every line of an EHLO reply after the first
// begins with a keyword of an extension the server offers, its parameters
// after a space. The line of `keyword`, or nullptr.
const std::string* Offer(const SmtpReplyReader& reply, std::string_view keyword) {
  const std::vector<std::string>& texts = reply.Texts();
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (platform::EqualsIgnoreCase(std::string_view(texts[i]).substr(0, texts[i].find(' ')), keyword)) {
      return &texts[i];
    }
  }
  return nullptr;
}

bool Offers(const SmtpReplyReader& reply, std::string_view keyword) { return Offer(reply, keyword) != nullptr; }

// Whether the EHLO reply's AUTH line lists `mechanism` (RFC 4954 section 3).
bool OffersAuth(const SmtpReplyReader& reply, std::string_view mechanism) {
  const std::string* line = Offer(reply, "AUTH");
  if (line == nullptr) return false;
  std::string_view rest(*line);
  for (std::size_t at = rest.find(' '); at != std::string_view::npos; at = rest.find(' ')) {
    rest.remove_prefix(at + 1);
    if (platform::EqualsIgnoreCase(rest.substr(0, rest.find(' ')), mechanism)) return true;
  }
  return false;
}

// From the greeting up to MAIL: HELO, or EHLO with STARTTLS when offered
// and `tryTls`. Nothing when the conversation may go on to MAIL.
std::optional<Stop> Introduce(Wire& wire, SmtpReplyReader& reader, const DeliveryJob& job, const RelayPeer& peer,
                              bool tryTls) {
  if (std::optional<Stop> stop = Expect(wire, reader, "", 2)) return stop;
  const std::string helo = "HELO " + job.heloName + "\r\n";
  if (job.tls == RelayTls::Off) return Expect(wire, reader, helo, 2);
  const bool clearAllowed = job.tls == RelayTls::May;
  const std::string ehlo = "EHLO " + job.heloName + "\r\n";
  std::string why;
  if (!Exchange(wire, reader, ehlo, why)) return Deferred(why);
  // Section 3.2: a server that does not know EHLO refuses it with 5xx and
  // takes HELO, without extensions and so without STARTTLS.
  if (reader.Code() / 100 == 5) {
    if (!clearAllowed) return Deferred("EHLO refused, so no STARTTLS (" + reader.FirstLine() + ")");
    return Expect(wire, reader, helo, 2);
  }
  if (reader.Code() / 100 != 2) return Deferred(reader.FirstLine());
  if (!tryTls || !Offers(reader, "STARTTLS")) {
    // The login names the reason, so that the administrator need not wonder
    // why a host that takes mail in clear gets none.
    const char* why = job.login ? "no STARTTLS offered, and the login never goes in clear (" : "no STARTTLS offered (";
    if (!clearAllowed) return Deferred(why + reader.FirstLine() + ")");
    return std::nullopt;
  }
  if (!Exchange(wire, reader, "STARTTLS\r\n", why)) return Deferred(why);
  if (reader.Code() / 100 != 2) return TlsFailed("STARTTLS refused (" + reader.FirstLine() + ")");
  // RFC 3207 section 5: what came after the 220 and before the handshake
  // was not protected, so none of it may count as a reply.
  reader = SmtpReplyReader();
  if (!wire.StartTls(peer.name, job.tls == RelayTls::Verify, why)) return TlsFailed("TLS handshake failed: " + why);
  // Section 4.2: what the server said before TLS is forgotten; EHLO again.
  return Expect(wire, reader, ehlo, 2);
}

// The login after the EHLO under TLS (RFC 4954): PLAIN with its initial
// response (section 4, one round trip) when offered, else LOGIN, which
// some hosts offer alone. Every refusal is temporary: an administrator
// fixes the account, and the mail waits. The responses are never part of
// a detail, since they are the password in base64.
std::optional<Stop> LogIn(Wire& wire, SmtpReplyReader& reader, const RelayLogin& login) {
  const std::string failed = "login as " + login.user + " refused (";
  std::string why;
  // Each step: the line to send and the reply code it wants.
  std::vector<std::pair<std::string, int>> steps;
  if (OffersAuth(reader, "PLAIN")) {
    // RFC 4616 section 2: an empty authorization identity, then the
    // authentication identity and the password, each after a NUL.
    steps = {{"AUTH PLAIN " + Base64Encode(std::string(1, '\0') + login.user + '\0' + login.password) + "\r\n", 235}};
  } else if (OffersAuth(reader, "LOGIN")) {
    steps = {{"AUTH LOGIN\r\n", 334},
             {Base64Encode(login.user) + "\r\n", 334},
             {Base64Encode(login.password) + "\r\n", 235}};
  } else {
    return Deferred("no AUTH PLAIN or LOGIN offered for the login as " + login.user + " (" + reader.FirstLine() + ")");
  }
  for (const auto& [line, code] : steps) {
    if (!Exchange(wire, reader, line, why)) return Deferred(why);
    if (reader.Code() != code) return Deferred(failed + reader.FirstLine() + ")");
  }
  return std::nullopt;
}

// Sends the stored data file, converted, in batches, after the signature
// field (the first line of the data: never a "." to stuff).
bool SendData(Wire& wire, const std::string& signature, std::ifstream& file, std::string& why) {
  WireDataEncoder encoder;
  std::string out = signature;
  std::string chunk(kSendBatch, '\0');
  file.clear();
  file.seekg(0);
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    encoder.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(file.gcount())), out);
    if (out.size() >= kSendBatch) {
      if (!wire.Send(out, why)) return false;
      out.clear();
    }
  }
  if (!file.eof()) {
    why = "cannot read the data file";
    return false;
  }
  encoder.Finish(out);
  return wire.Send(out, why);
}

Stop Converse(const DeliveryJob& job, const RelayPeer& peer, std::ifstream& file, int timeoutMs, bool tryTls,
              std::string& tlsVersion) {
  Wire wire;
  SmtpReplyReader reader;
  std::string why;
  if (!wire.Connect(peer, timeoutMs, why)) return Deferred(why);
  if (std::optional<Stop> stop = Introduce(wire, reader, job, peer, tryTls)) return *stop;
  tlsVersion = wire.TlsVersion();
  if (job.login) {
    // Introduce goes on without TLS only when clear text is allowed, which
    // a login never is; credentials in clear would be a fault of ours.
    if (tlsVersion.empty()) std::abort();
    if (std::optional<Stop> stop = LogIn(wire, reader, *job.login)) return *stop;
  }

  // Each step from MAIL on: what to send, the reply's wanted first digit,
  // and whether a 5xx reply gives the recipient up.
  enum class Send { Text, Data };
  struct Step {
    Send send;
    std::string text;
    int digit;
    bool fatal5xx;
  };
  const Step steps[] = {
      {Send::Text, job.senderCommand + "\r\n", 2, true},
      {Send::Text, job.recipientLine + "\r\n", 2, true},
      {Send::Text, "DATA\r\n", 3, true},
      {Send::Data, "", 2, true},
      {Send::Text, "QUIT\r\n", 2, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const bool sent = step.send == Send::Text ? wire.Send(step.text, why) : SendData(wire, job.signature, file, why);
    // Until MAIL FROM is accepted anything wrong lets the next peer try;
    // a 5xx to MAIL is the domain's answer, not this host's trouble.
    const bool accepted = i > 0;
    if (!sent || !wire.Reply(reader, why)) return {DeliveryOutcome::Temporary, why, accepted};
    const int digit = reader.Code() / 100;
    if (digit == step.digit) continue;
    if (digit == 5 && step.fatal5xx) return {DeliveryOutcome::Permanent, reader.FirstLine(), true, false, reader.Whole()};
    return {DeliveryOutcome::Temporary, reader.FirstLine(), accepted, false, reader.Whole()};
  }
  return {DeliveryOutcome::Delivered, reader.FirstLine(), true};
}

}  // namespace

DeliveryResult DeliverRemote(const DeliveryJob& asked, RelayResolver& resolver, int timeoutMs) {
  DeliveryJob job = asked;
  // A login goes only over TLS, whatever RelayTls says: below Encrypt it
  // would be sent in clear where STARTTLS is missing or fails.
  if (job.login && (job.tls == RelayTls::Off || job.tls == RelayTls::May)) job.tls = RelayTls::Encrypt;
  DeliveryResult result;
  std::ifstream file(job.dataFile, std::ios::binary);
  if (!file) {
    result.detail = "cannot open the data file " + job.dataFile;
    return result;
  }
  bool permanent = false;
  std::string why;
  const std::vector<RelayPeer> peers = resolver.PeersFor(job.domain, permanent, why, result.status);
  if (peers.empty()) {
    result.outcome = permanent ? DeliveryOutcome::Permanent : DeliveryOutcome::Temporary;
    result.detail = why.empty() ? "no host for " + job.domain : why;
    return result;
  }
  for (const RelayPeer& peer : peers) {
    std::string version;
    Stop stop = Converse(job, peer, file, timeoutMs, true, version);
    result.tls = version;
    if (stop.tlsFailed && job.tls == RelayTls::May) {
      // Opportunistic TLS that fails is no reason to keep the mail: this
      // peer once more, in clear, as senders at large do.
      result.tls = "in clear after " + stop.detail;
      stop = Converse(job, peer, file, timeoutMs, false, version);
    }
    result.outcome = stop.outcome;
    result.peer = peer.name + " [" + peer.address + "]";
    result.detail = stop.detail;
    result.reply = stop.reply;
    if (stop.decided) break;
  }
  return result;
}

RelayTls RelayTlsFromSettings(const std::string& setting, bool serverHasTls, bool& unknown) {
  unknown = false;
  if (setting.empty()) return serverHasTls ? RelayTls::May : RelayTls::Off;
  const std::string value = platform::ToLowerAscii(setting);
  if (value == "encrypt") return RelayTls::Encrypt;
  if (value == "verify") return RelayTls::Verify;
  unknown = value != "may";
  return RelayTls::May;
}
