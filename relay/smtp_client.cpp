// One conversation per recipient (RFC 5321 section 3.3): greeting, HELO,
// MAIL, RCPT, DATA, the message, QUIT. Peers are tried in order until one
// has accepted MAIL FROM (section 5.1); from then on that peer decides.
#include "relay/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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

  bool Send(std::string_view bytes, std::string& why) {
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
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(why);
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

  int fd_ = -1;
};

// Where one conversation stopped: `decided` is false while another peer
// may still be tried (nothing was accepted yet).
struct Stop {
  DeliveryOutcome outcome;
  std::string detail;
  bool decided;
};

// Sends the stored data file, converted, in batches.
bool SendData(Wire& wire, std::ifstream& file, std::string& why) {
  WireDataEncoder encoder;
  std::string out;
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

Stop Converse(const DeliveryJob& job, const RelayPeer& peer, std::ifstream& file, int timeoutMs) {
  Wire wire;
  SmtpReplyReader reader;
  std::string why;
  if (!wire.Connect(peer, timeoutMs, why)) return {DeliveryOutcome::Temporary, why, false};

  // Each step: what to send, the reply's wanted first digit, and whether a
  // 5xx reply gives the recipient up.
  enum class Send { Nothing, Text, Data };
  struct Step {
    Send send;
    std::string text;
    int digit;
    bool fatal5xx;
  };
  const Step steps[] = {
      {Send::Nothing, "", 2, false},
      {Send::Text, "HELO " + job.heloName + "\r\n", 2, false},
      {Send::Text, job.senderCommand + "\r\n", 2, true},
      {Send::Text, job.recipientLine + "\r\n", 2, true},
      {Send::Text, "DATA\r\n", 3, true},
      {Send::Data, "", 2, true},
      {Send::Text, "QUIT\r\n", 2, false},
  };
  constexpr std::size_t kMailStep = 2;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const bool sent =
        step.send == Send::Nothing || (step.send == Send::Text ? wire.Send(step.text, why) : SendData(wire, file, why));
    // Until MAIL FROM is accepted anything wrong lets the next peer try;
    // a 5xx to MAIL is the domain's answer, not this host's trouble.
    const bool accepted = i > kMailStep;
    if (!sent || !wire.Reply(reader, why)) return {DeliveryOutcome::Temporary, why, accepted};
    const int digit = reader.Code() / 100;
    if (digit == step.digit) continue;
    if (digit == 5 && step.fatal5xx) return {DeliveryOutcome::Permanent, reader.FirstLine(), true};
    return {DeliveryOutcome::Temporary, reader.FirstLine(), accepted};
  }
  return {DeliveryOutcome::Delivered, reader.FirstLine(), true};
}

}  // namespace

DeliveryResult DeliverRemote(const DeliveryJob& job, RelayResolver& resolver, int timeoutMs) {
  DeliveryResult result;
  std::ifstream file(job.dataFile, std::ios::binary);
  if (!file) {
    result.detail = "cannot open the data file " + job.dataFile;
    return result;
  }
  bool permanent = false;
  std::string why;
  const std::vector<RelayPeer> peers = resolver.PeersFor(job.domain, permanent, why);
  if (peers.empty()) {
    result.outcome = permanent ? DeliveryOutcome::Permanent : DeliveryOutcome::Temporary;
    result.detail = why.empty() ? "no host for " + job.domain : why;
    return result;
  }
  for (const RelayPeer& peer : peers) {
    const Stop stop = Converse(job, peer, file, timeoutMs);
    result.outcome = stop.outcome;
    result.peer = peer.name + " [" + peer.address + "]";
    result.detail = stop.detail;
    if (stop.decided) break;
  }
  return result;
}
