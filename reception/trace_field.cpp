/*
 * Builds the Received field for a message and counts the ones its data already holds. GreetingName
 * and ProtocolName prepare values that travel in TraceFields to ReceivedField, which joins its
 * text values as they stand, so a client's name must pass through GreetingName first.
 * ReceivedCounter works apart from them: it keeps its place between calls and has no reset, so
 * each message needs a new one.
 */
#include "reception/trace_field.h"

#include "platform/ascii.h"
#include "platform/mail_date.h"

namespace {

// In lower case, since Feed lowers each byte before it compares.
constexpr std::string_view kFieldName = "received:";

// RFC 5321 section 4.1.3: an IPv6 address is written [IPv6:...]; an IPv4
// address that came mapped into IPv6 is shown as IPv4.
std::string AddressLiteral(std::string address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (platform::StartsWithIgnoreCase(address, kMapped) && address.find('.') != std::string::npos) {
    address.erase(0, kMapped.size());
  }
  if (address.find(':') != std::string::npos) return "[IPv6:" + address + "]";
  return "[" + address + "]";
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::string ReceivedField(const TraceFields& trace) {
  std::string literal = AddressLiteral(trace.peerAddress);
  std::string from = trace.heloName.empty() ? literal : trace.heloName + " (" + literal + ")";
  std::string field = "Received: from " + from + "\r\n\tby " + trace.serverName + " with " + trace.protocol + " id " +
                      trace.id;
  if (!trace.recipient.empty()) field += "\r\n\tfor " + trace.recipient;
  return field + "; " + platform::MailDate(trace.when) + "\r\n";
}

std::string ProtocolName(bool extended, bool tls, bool authenticated) {
  if (!extended && !tls && !authenticated) return "SMTP";
  return std::string("ESMTP") + (tls ? "S" : "") + (authenticated ? "A" : "");
}

std::string GreetingName(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  // Extra spaces are skipped. For "HELO \r\n" the search stops at the CR, where the name also
  // ends, so the result is empty.
  std::size_t begin = line.find_first_not_of(' ', space);
  if (begin == std::string_view::npos) return "";
  std::size_t end = line.find_first_of(" \t\r\n", begin);
  std::string name(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
  for (char& c : name) {
    if (!IsNameChar(c)) c = '?';
  }
  return name;
}

void ReceivedCounter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (!inHeader_) return;
    if (c == '\n') {
      // RFC 5322 section 2.1: an empty line ends the header (the stored
      // data keeps the client's line ends, CR LF or a bare LF).
      if (lineStart_ && start_.empty()) inHeader_ = false;
      if (start_.size() == 1 && start_[0] == '\r') inHeader_ = false;
      start_.clear();
      lineStart_ = true;
      continue;
    }
    // The rest of a line is skipped once its start is decided. A folded line begins with a space
    // or tab, which fails the prefix test at once, so it is never counted.
    if (!lineStart_) continue;
    start_ += platform::LowerAscii(c);
    if (start_.size() == kFieldName.size()) {
      if (start_ == kFieldName) ++count_;
      lineStart_ = false;
    } else if (start_ != "\r" && !kFieldName.starts_with(start_)) {
      lineStart_ = false;
    }
  }
}
