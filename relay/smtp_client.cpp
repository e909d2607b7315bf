// The relay's conversations (RFC 5321 section 3.3): greeting, HELO, then
// for each message MAIL, a RCPT for each of its recipients at that peer,
// DATA and the message; QUIT when the connection is done with. Peers are
// tried in order until one has accepted MAIL FROM (section 5.1); from then
// on that peer decides.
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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "core/base64_stream.h"
#include "core/settings.h"
#include "platform/ascii.h"
#include "platform/ip_address.h"
#include "platform/tls_client.h"
#include "relay/connection_pool.h"
#include "relay/smtp_reply.h"
#include "relay/wire_data.h"

namespace {

constexpr std::size_t kSendBatch = 64 * 1024;
// The longest wait for the reply to a QUIT after a failed step.
constexpr std::chrono::milliseconds kQuitAfterFailureWait{5'000};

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

// A blocking IPv4 or IPv6 TCP connection whose sends and receives time out.
class Wire {
 public:
  ~Wire() {
    tls_.reset();  // its close_notify goes out before the socket closes
    if (fd_ >= 0) close(fd_);
  }

  bool Connect(const RelayPeer& peer, int timeoutMs, std::string& why) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!platform::ToSocketAddress(peer.address, peer.port, to, length)) {
      why = "not an IP address";
      return false;
    }
    // A machine without IPv6 fails here or at the connect; either way the
    // caller goes on with the next address, which may be IPv4.
    fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return Fail(why);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
      if (errno != EINPROGRESS) return Fail(why);
      pollfd p{fd_, POLLOUT, 0};
      const int ready = poll(&p, 1, timeoutMs);
      if (ready < 0) return Fail(why);
      if (ready == 0) {
        why = "timed out";
        return Troubled(false);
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
    usable_ = true;
    return true;
  }

  // From here on every byte goes through TLS.
  bool StartTls(const std::string& peerName, bool verify, std::string& why) {
    tls_ = platform::TlsClientSession::Start(fd_, peerName, verify, why);
    // A handshake that failed half way leaves no stream to speak on.
    if (!tls_) usable_ = false;
    return tls_ != nullptr;
  }
  // Connected, and every send and reply so far went through whole: the
  // receiver can still take a command.
  bool Usable() const { return usable_; }
  std::string TlsVersion() const { return tls_ ? tls_->Version() : ""; }

  bool Send(std::string_view bytes, std::string& why) {
    if (tls_) return tls_->Send(bytes, why) || Troubled(false);
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Troubled(Fail(why));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Each reply from now on must be whole within `step`, and within
  // `growth` of its first byte: per step, not per read, so a receiver that
  // trickles its reply cannot stretch the wait (RFC 5321 section 4.5.3.2).
  void SetReplyTime(std::chrono::milliseconds step, std::chrono::milliseconds growth) {
    step_ = step;
    growth_ = growth;
  }
  // Each send of the data must be taken within `limit`.
  bool SetSendTime(std::chrono::milliseconds limit, std::string& why) {
    const timeval tv = Timeval(limit);
    return setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 || Fail(why);
  }

  // Reads until `reader` holds a whole reply; false with `why` otherwise.
  bool Reply(SmtpReplyReader& reader, std::string& why) {
    const Clock::time_point asked = Clock::now();
    const bool whole = ReadReply(reader, why);
    slowest_ = std::max(slowest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
    return whole || Troubled(false);
  }

  // Whether, since the last call, a send or a reply failed or a reply took
  // longer than `slow`: the signs of a receiver that may hold a worker for
  // long. Starts afresh.
  bool TakeTrouble(std::chrono::milliseconds slow) {
    const bool trouble = troubled_ || slowest_ > slow;
    troubled_ = false;
    slowest_ = {};
    return trouble;
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool Troubled(bool result) {
    troubled_ = true;
    usable_ = false;
    return result;
  }

  bool ReadReply(SmtpReplyReader& reader, std::string& why) {
    SmtpReplyReader::Status status = reader.Next();
    const Clock::time_point deadline = Clock::now() + step_;
    std::optional<Clock::time_point> begun;
    char buffer[4096];
    while (status == SmtpReplyReader::Status::Partial) {
      const Clock::time_point limit = begun ? std::min(deadline, *begun + growth_) : deadline;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
      const timeval tv = Timeval(left);
      // Which limit ran out: the step's, or the growing reply's.
      const std::string late = begun && limit < deadline ? "reply not finished within " + Seconds(growth_) : "timed out";
      if (left.count() <= 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        why = late;
        return false;
      }
      const ssize_t n = Receive(buffer, sizeof buffer, why);
      if (n < 0 && errno == EINTR && !tls_) continue;
      if (n < 0) {
        // The socket's time-out is the limit in whole milliseconds, so it
        // may end a moment before the limit by this clock.
        if (errno == EAGAIN || errno == EWOULDBLOCK || Clock::now() >= limit) why = late;
        return false;
      }
      if (n == 0) {
        why = "connection closed";
        return false;
      }
      if (!begun) begun = Clock::now();
      status = reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (status == SmtpReplyReader::Status::TooLong) why = "reply too long";
    if (status == SmtpReplyReader::Status::Malformed) why = "malformed reply";
    return status == SmtpReplyReader::Status::Complete;
  }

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

  static timeval Timeval(std::chrono::milliseconds ms) {
    // At least 1 ms: a zero time-out would mean none at all.
    const long long total = std::max<long long>(ms.count(), 1);
    return timeval{static_cast<time_t>(total / 1000), static_cast<suseconds_t>(total % 1000) * 1000};
  }
  static std::string Seconds(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s" : std::to_string(ms.count()) + " ms";
  }

  int fd_ = -1;
  std::unique_ptr<platform::TlsClientSession> tls_;
  std::chrono::milliseconds step_{60'000}, growth_{60'000};
  bool troubled_ = false;
  bool usable_ = false;
  std::chrono::milliseconds slowest_{0};
};

// Where one conversation stopped: `decided` is false while another peer
// may still be tried (nothing was accepted yet); `tlsFailed` when STARTTLS
// was refused or its handshake failed.
struct Stop {
  DeliveryOutcome outcome = DeliveryOutcome::Temporary;
  std::string detail;
  bool decided = false;
  bool tlsFailed = false;
  std::string reply{};  // the whole reply that decided, for a failure report
  bool full = false;    // no free connection to the exchanger: nothing sent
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

// An open conversation after its opening (greeting, HELO or EHLO, STARTTLS,
// AUTH), ready for MAIL. It holds one of its exchanger's connection slots
// for as long as it is open.
class Session : public PooledConnection {
 public:
  Session(DestinationSlot slot, const StepTimeouts& timeouts) : slot_(std::move(slot)), timeouts(timeouts) {}

  void Quit() override { QuitFailure(); }

  // Ends the conversation: "" when the receiver answered QUIT with 2xx,
  // else what went wrong, for the log only.
  std::string QuitFailure(std::chrono::milliseconds wait = {}) {
    std::string why;
    const std::chrono::milliseconds limit = wait.count() > 0 ? std::min(wait, timeouts.quit) : timeouts.quit;
    wire.SetReplyTime(limit, std::min(limit, timeouts.replyGrowth));
    if (!Exchange(wire, reader, "QUIT\r\n", why)) return why;
    return reader.Code() / 100 == 2 ? "" : reader.FirstLine();
  }

  // After a step that failed: RFC 5321 section 4.1.1.10 says the client
  // SHOULD send QUIT, but only a receiver that answered is still there to
  // read it; after a time-out or a cut connection it is not sent, nor after
  // a 421, with which the receiver closes the channel itself (section 3.8).
  // The mail's fate is decided already, so the wait is short.
  void QuitAfterFailure() {
    if (wire.Usable() && reader.Code() != 421) QuitFailure(kQuitAfterFailureWait);
  }

  // After a transaction that did not complete (RFC 5321 section 4.1.1.5).
  bool Reset() {
    std::string why;
    wire.SetReplyTime(timeouts.greeting, timeouts.replyGrowth);
    return Exchange(wire, reader, "RSET\r\n", why) && reader.Code() / 100 == 2;
  }

  // Tells the exchanger's count how the conversation went since the last
  // call: trouble on the wire takes it back to the start, a transaction
  // completed in good time lets it have one connection more.
  void Judge(bool completed) {
    if (wire.TakeTrouble(timeouts.slowReply)) {
      slot_.Troubled();
    } else if (completed) {
      slot_.Completed();
    }
  }

  const std::string& Destination() const { return slot_.Destination(); }

  Wire wire;
  SmtpReplyReader reader;
  std::string tls;  // for the log, as DeliveryResult::tls
  int transactions = 0;

 private:
  DestinationSlot slot_;

 public:
  const StepTimeouts timeouts;
};

std::string Destination(const RelayPeer& peer) { return peer.address + ":" + std::to_string(peer.port); }

// Connections are shared only between jobs that would open them alike.
std::string SessionKey(const DeliveryJob& job, const RelayPeer& peer) {
  return Destination(peer) + " " + peer.name + " " + std::to_string(static_cast<int>(job.tls)) + " " +
         (job.login ? job.login->user : "") + " " + job.heloName;
}

// Takes a new session up to MAIL: connection, greeting, HELO or EHLO,
// STARTTLS, AUTH; what stopped it, if anything did.
std::optional<Stop> Begin(Session& session, const DeliveryJob& job, const RelayPeer& peer,
                          const StepTimeouts& t, bool tryTls) {
  std::string why;
  if (!session.wire.Connect(peer, static_cast<int>(t.connect.count()), why) ||
      !session.wire.SetSendTime(t.dataBlock, why)) {
    return Deferred(why);
  }
  session.wire.SetReplyTime(t.greeting, t.replyGrowth);
  if (std::optional<Stop> failed = Introduce(session.wire, session.reader, job, peer, tryTls)) return failed;
  session.tls = session.wire.TlsVersion();
  if (!job.login) return std::nullopt;
  // Introduce goes on without TLS only when clear text is allowed, which
  // a login never is; credentials in clear would be a fault of ours.
  if (session.tls.empty()) std::abort();
  return LogIn(session.wire, session.reader, *job.login);
}

// A conversation with `peer` up to MAIL, or nothing with `stop` saying why.
// An exchanger with all the connections it may have now is not waited
// for: the stop says so, and the message waits in the queue instead.
std::unique_ptr<Session> Open(const DeliveryJob& job, const RelayPeer& peer, const ConversationSettings& settings,
                              bool tryTls, Stop& stop) {
  std::optional<DestinationSlot> slot;
  if (!settings.behindOthers || !settings.behindOthers(Destination(peer))) {
    slot = AcquireDestinationSlot(Destination(peer), settings.destinationConcurrency);
  }
  if (!slot) {
    stop = Deferred("no free connection to " + Destination(peer) + " (RelayDestinationConcurrency " +
                    std::to_string(settings.destinationConcurrency) + ")");
    stop.full = true;
    return nullptr;
  }
  auto session = std::make_unique<Session>(std::move(*slot), settings.timeouts);
  if (std::optional<Stop> failed = Begin(*session, job, peer, settings.timeouts, tryTls)) {
    stop = *failed;
    session->Judge(false);
    session->QuitAfterFailure();
    return nullptr;
  }
  return session;
}

// Open, and under RelayTls may once more in clear when TLS failed:
// opportunistic TLS that fails is no reason to keep the mail.
std::unique_ptr<Session> OpenWithFallback(const DeliveryJob& job, const RelayPeer& peer,
                                          const ConversationSettings& settings, Stop& stop) {
  std::unique_ptr<Session> session = Open(job, peer, settings, true, stop);
  if (session || !stop.tlsFailed || job.tls != RelayTls::May) return session;
  const std::string note = "in clear after " + stop.detail;
  session = Open(job, peer, settings, false, stop);
  if (session) session->tls = note;
  return session;
}

using Judged = std::map<std::size_t, Stop>;

void JudgeAll(Judged& judged, const std::vector<std::size_t>& which, const Stop& stop) {
  for (std::size_t i : which) judged[i] = stop;
}

Stop ByReply(const SmtpReplyReader& reader) {
  const int digit = reader.Code() / 100;
  const DeliveryOutcome outcome = digit == 2   ? DeliveryOutcome::Delivered
                                  : digit == 5 ? DeliveryOutcome::Permanent
                                               : DeliveryOutcome::Temporary;
  return {outcome, reader.FirstLine(), true, false, reader.Whole()};
}

// One transaction for `batch` (indices into job.recipients): MAIL, a RCPT
// for each, and DATA with the data once one is accepted. Each recipient
// judged goes into `judged`; those after a 452 are left for the next
// transaction. False when the conversation cannot go on.
bool Transaction(Session& session, const DeliveryJob& job, const std::vector<std::size_t>& batch,
                 std::ifstream& file, Judged& judged) {
  Wire& wire = session.wire;
  SmtpReplyReader& reader = session.reader;
  const StepTimeouts& t = session.timeouts;
  std::string why;
  wire.SetReplyTime(t.mail, t.replyGrowth);
  if (!Exchange(wire, reader, job.senderCommand + "\r\n", why)) {
    JudgeAll(judged, batch, Deferred(why));
    return false;
  }
  if (reader.Code() / 100 != 2) {
    // Until MAIL FROM is accepted the next peer may try; a 5xx to MAIL is
    // the domain's answer, not this host's trouble.
    const bool refused = reader.Code() / 100 == 5;
    JudgeAll(judged, batch,
             {refused ? DeliveryOutcome::Permanent : DeliveryOutcome::Temporary, reader.FirstLine(), refused, false,
              reader.Whole()});
    return session.Reset();
  }
  std::vector<std::size_t> accepted;
  wire.SetReplyTime(t.rcpt, t.replyGrowth);
  for (std::size_t k = 0; k < batch.size(); ++k) {
    if (!Exchange(wire, reader, job.recipients[batch[k]].line + "\r\n", why)) {
      // The transaction is lost: all of it waits for another pass.
      JudgeAll(judged, accepted, {DeliveryOutcome::Temporary, why, true});
      JudgeAll(judged, std::vector<std::size_t>(batch.begin() + static_cast<std::ptrdiff_t>(k), batch.end()),
               {DeliveryOutcome::Temporary, why, true});
      return false;
    }
    // Section 4.5.3.1.10: a 452 after accepted recipients means no more in
    // this transaction; the rest go in the next. Before any, it is this
    // recipient's own temporary failure.
    if (reader.Code() == 452 && !accepted.empty()) break;
    if (reader.Code() / 100 == 2) {
      accepted.push_back(batch[k]);
    } else {
      Stop stop = ByReply(reader);
      if (stop.outcome == DeliveryOutcome::Delivered) stop.outcome = DeliveryOutcome::Temporary;
      judged[batch[k]] = stop;
    }
  }
  if (accepted.empty()) return session.Reset();
  wire.SetReplyTime(t.data, t.replyGrowth);
  if (!Exchange(wire, reader, "DATA\r\n", why)) {
    JudgeAll(judged, accepted, {DeliveryOutcome::Temporary, why, true});
    return false;
  }
  if (reader.Code() / 100 != 3) {
    Stop stop = ByReply(reader);
    if (stop.outcome == DeliveryOutcome::Delivered) stop.outcome = DeliveryOutcome::Temporary;
    JudgeAll(judged, accepted, stop);
    return session.Reset();
  }
  wire.SetReplyTime(t.dataEnd, t.replyGrowth);
  if (!SendData(wire, job.signature, file, why) || !wire.Reply(reader, why)) {
    JudgeAll(judged, accepted, {DeliveryOutcome::Temporary, why, true});
    return false;
  }
  // Sections 3.3 and 6.1: with the 2xx to the data the receiver has taken
  // the message; what QUIT later brings changes nothing. A completed
  // transaction needs no RSET before the next MAIL.
  JudgeAll(judged, accepted, ByReply(reader));
  ++session.transactions;
  return true;
}

DeliveryResult ResultOf(const Stop& stop, const RelayPeer& peer, const std::string& tls) {
  DeliveryResult result{stop.outcome, peer.name + " [" + peer.address + "]", stop.detail, stop.reply};
  result.tls = tls;
  if (stop.full) result.waitingFor = Destination(peer);
  return result;
}

// An open session goes back to the pool for the next message, or ends;
// what went wrong at its QUIT, if it ended.
std::string Release(std::unique_ptr<Session> session, bool alive, const std::string& key,
                    const ConversationSettings& settings) {
  if (!alive) {
    session->QuitAfterFailure();
    return "";
  }
  if (session->transactions >= settings.transactionsPerConnection || settings.idleClose.count() <= 0) {
    return session->QuitFailure();
  }
  const std::string destination = session->Destination();
  KeepIdleConnection(key, std::move(session), settings.idleClose);
  OfferCapacity(destination);
  return "";
}

// Delivers the recipients `todo` (indices into job.recipients), which share
// `peers`, at most 100 to a transaction (RFC 5321 section 4.5.3.1.8). Peers
// are tried in order until one has accepted MAIL FROM (section 5.1); from
// then on that peer decides for the recipients it was given.
void DeliverGroup(const DeliveryJob& job, const std::vector<RelayPeer>& peers, std::vector<std::size_t> todo,
                  std::ifstream& file, const ConversationSettings& settings, std::vector<DeliveryResult>& results) {
  constexpr std::size_t kRecipientsPerTransaction = 100;
  Stop last = Deferred("no host answered");
  for (const RelayPeer& peer : peers) {
    const std::string key = SessionKey(job, peer);
    std::string tls;
    std::unique_ptr<Session> session;
    bool reused = false;
    while (!todo.empty()) {
      if (!session) {
        session.reset(static_cast<Session*>(TakeIdleConnection(key).release()));
        reused = session != nullptr;
        if (!session) session = OpenWithFallback(job, peer, settings, last);
        if (!session) break;
      }
      tls = session->tls;
      const std::vector<std::size_t> batch(
          todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(std::min(todo.size(), kRecipientsPerTransaction)));
      Judged judged;
      const bool alive = Transaction(*session, job, batch, file, judged);
      const Stop first = judged.begin()->second;
      // A receiver may close a connection that waited: a fresh one then,
      // and nothing held against the exchanger for it.
      const bool closedWhileIdle = reused && !alive && !first.decided;
      if (!closedWhileIdle) session->Judge(alive);
      if (!first.decided) {
        last = first;
        Release(std::move(session), alive, key, settings);
        if (closedWhileIdle) continue;
        break;
      }
      for (const auto& [i, stop] : judged) results[i] = ResultOf(stop, peer, session->tls);
      std::erase_if(todo, [&judged](std::size_t i) { return judged.contains(i); });
      // The rest after a 452 go on this connection.
      reused = true;
      if (!alive || session->transactions >= settings.transactionsPerConnection || todo.empty()) {
        const std::string quit = Release(std::move(session), alive, key, settings);
        for (const auto& [i, stop] : judged) {
          if (stop.outcome == DeliveryOutcome::Delivered) results[i].quitFailure = quit;
        }
      }
    }
    if (todo.empty()) return;
    for (std::size_t i : todo) results[i] = ResultOf(last, peer, tls);
    // A busy exchanger is waited for, not passed over for the next one.
    if (last.full) return;
  }
}

bool SamePeers(const std::vector<RelayPeer>& a, const std::vector<RelayPeer>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RelayPeer& x, const RelayPeer& y) {
    return x.name == y.name && x.address == y.address && x.port == y.port;
  });
}

}  // namespace

DeliveryResult DeliverRemote(const DeliveryJob& asked, RelayResolver& resolver,
                             const ConversationSettings& settings) {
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
  // The recipients by destination: domains in the order they come, one
  // group for the domains that share their peers (all of them, through
  // RelayHost), so that they travel in one transaction.
  std::vector<DeliveryResult> results(job.recipients.size());
  std::map<std::string, std::size_t> groupOf;  // domain -> group, or kNoPeers
  constexpr std::size_t kNoPeers = static_cast<std::size_t>(-1);
  std::map<std::string, DeliveryResult> unroutable;
  std::vector<std::pair<std::vector<RelayPeer>, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < job.recipients.size(); ++i) {
    const std::string& domain = job.recipients[i].domain;
    if (!groupOf.contains(domain)) {
      bool permanent = false;
      std::string why;
      std::string status;
      std::vector<RelayPeer> peers = resolver.PeersFor(domain, permanent, why, status);
      if (peers.empty()) {
        groupOf[domain] = kNoPeers;
        DeliveryResult& none = unroutable[domain];
        none.status = status;
        none.outcome = permanent ? DeliveryOutcome::Permanent : DeliveryOutcome::Temporary;
        none.detail = why.empty() ? "no host for " + domain : why;
      } else {
        auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return SamePeers(g.first, peers); });
        groupOf[domain] = static_cast<std::size_t>(same - groups.begin());
        if (same == groups.end()) groups.emplace_back(std::move(peers), std::vector<std::size_t>{});
      }
    }
    if (groupOf[domain] == kNoPeers) {
      results[i] = unroutable[domain];
    } else {
      groups[groupOf[domain]].second.push_back(i);
    }
  }
  for (const auto& [peers, todo] : groups) DeliverGroup(job, peers, todo, file, settings, results);
  if (results.empty()) return result;
  result = results.front();
  result.each = std::move(results);
  return result;
}

ConversationSettings CurrentConversationSettings() {
  ConversationSettings settings;
  if (const int limit = SettingNumber(ReadServerSetting("RelayDestinationConcurrency")); limit > 0) {
    settings.destinationConcurrency = limit;
  }
  // For tests of hostile receivers, which must not take minutes.
  if (const int ms = SettingNumber(ReadServerSetting("RelayStepTimeoutMs")); ms > 0) {
    const std::chrono::milliseconds step(ms);
    StepTimeouts& t = settings.timeouts;
    t.greeting = t.mail = t.rcpt = t.data = t.dataBlock = t.dataEnd = t.quit = t.replyGrowth = step;
    // Below the time-outs, so that a reply can be slow and still arrive.
    t.slowReply = step / 2;
  }
  return settings;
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
