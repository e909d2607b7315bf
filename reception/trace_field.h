// The trace a received message carries (RFC 5321 section 4.4): the
// Received field reception writes first into the data, and the count of
// the Received fields a client sent, by which a loop between servers is
// noticed. Pure: text in, text out.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

struct TraceFields {
  std::string heloName;     // the client's HELO/EHLO argument (GreetingName), "" when it gave none
  std::string peerAddress;  // the client's numeric address
  std::string serverName;   // ours
  std::string protocol;     // ProtocolName
  std::string id;           // the message's base name
  std::string recipient{};  // "<user@host>" when the message has exactly one, else ""
  std::time_t when = 0;
};

// "Received: from ... by ... with ... id ...[ for ...]; date", folded, each
// line ending CR LF.
std::string ReceivedField(const TraceFields& trace);

// RFC 3848: SMTP after HELO, ESMTP after EHLO, with S for TLS and A for a
// login (either implies the extensions).
std::string ProtocolName(bool extended, bool tls, bool authenticated);

// The name a HELO or EHLO line gives: its first word after the command,
// characters a host name or address literal cannot hold shown as '?', so
// the client cannot write a comment or a new line into our field.
std::string GreetingName(std::string_view line);

// More Received fields than this and the message is going round in a loop
// (RFC 5321 section 6.3 suggests 100).
inline constexpr int kMaxReceivedFields = 100;

// Counts the Received fields of a message's header as its data streams by,
// in pieces split anywhere; the body is not looked at.
class ReceivedCounter {
 public:
  void Feed(std::string_view bytes);
  int Count() const { return count_; }

 private:
  std::string start_;  // the current line's first bytes, up to the field name's length
  bool lineStart_ = true;
  bool inHeader_ = true;
  int count_ = 0;
};
