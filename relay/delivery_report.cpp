#include "relay/delivery_report.h"

#include <algorithm>

#include "platform/text_file.h"

namespace {

constexpr std::size_t kMaxHeader = 64 * 1024;

// Header fields and the plain part are US-ASCII (RFC 3464 section 2.1.1):
// anything else a remote host sent is shown as '?'.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\t') ? ' ' : (c >= 32 && c < 127 ? c : '?');
  return out;
}

// "<user@host>" without its brackets.
std::string Bare(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithReplyCode(const std::string& reply) {
  return reply.size() >= 3 && IsDigit(reply[0]) && IsDigit(reply[1]) && IsDigit(reply[2]) &&
         (reply.size() == 3 || reply[3] == ' ' || reply[3] == '-');
}

// The lines of a reason: one, or each line of a multi-line reply.
std::vector<std::string> LinesOf(const std::string& reason) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = reason.find('\n', start);
    lines.push_back(reason.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// A reply's text as one reads it: the code once, then each line's text
// after its code, the lines after the first folded (RFC 3464 section
// 2.3.6 allows a Diagnostic-Code over several lines): the "550-" of the
// continued lines would read as part of the text.
std::string ReplyText(const std::string& reason, const std::string& fold) {
  std::vector<std::string> lines = LinesOf(reason);
  std::string text = Printable(lines[0]);
  if (lines.size() > 1 && StartsWithReplyCode(lines[0]) && lines[0].size() > 3) text[3] = ' ';
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    text += fold + Printable(StartsWithReplyCode(line) ? line.substr(std::min<std::size_t>(line.size(), 4)) : line);
  }
  return text;
}

// The enhanced status code after the reply code (RFC 3463: class.subject.detail),
// when the reply carries one of the failure's class; else the local
// reason's own, or a generic one: 5.0.0 for a refusal, 4.4.7 (delivery time
// expired) for a schedule run out.
std::string StatusOf(const FailedRecipient& r) {
  std::string fallback = !r.status.empty() ? r.status : r.expired ? "4.4.7" : "5.0.0";
  if (!StartsWithReplyCode(r.reason) || r.reason.size() < 5) return fallback;
  std::size_t at = 4, end = r.reason.find_first_of(" \n", at);
  std::string code = r.reason.substr(at, end == std::string::npos ? std::string::npos : end - at);
  int dots = 0;
  bool digits = !code.empty() && IsDigit(code.front()) && IsDigit(code.back());
  for (std::size_t i = 0; i < code.size() && digits; ++i) {
    if (code[i] == '.') {
      digits = i > 0 && code[i - 1] != '.';
      ++dots;
    } else if (!IsDigit(code[i])) {
      digits = false;
    }
  }
  bool sameClass = !code.empty() && code[0] == r.reason[0] && (code[0] == '4' || code[0] == '5');
  return digits && dots == 2 && sameClass ? code : fallback;
}

// The host name out of "name [address]".
std::string PeerName(const std::string& peer) {
  std::size_t space = peer.find(" [");
  return peer.substr(0, space);
}

std::string ReadableLine(const FailedRecipient& r) {
  std::string line = Printable(r.address) + "\n    ";
  if (r.expired) line += "could not be delivered in time; last attempt: ";
  if (!r.peer.empty()) line += "the host " + Printable(r.peer) + " said: ";
  return line + ReplyText(r.reason, "\n    ") + "\n";
}

std::string StatusFields(const FailedRecipient& r) {
  std::string fields = "Final-Recipient: rfc822; " + Printable(Bare(r.address)) + "\n";
  fields += "Action: failed\nStatus: " + StatusOf(r) + "\n";
  if (!r.peer.empty()) fields += "Remote-MTA: dns; " + Printable(PeerName(r.peer)) + "\n";
  if (StartsWithReplyCode(r.reason)) fields += "Diagnostic-Code: smtp; " + ReplyText(r.reason, "\n    ") + "\n";
  return fields;
}

}  // namespace

std::string BuildFailureReport(const FailureReport& report) {
  std::string readable = "This is the mail system at " + Printable(report.reportingHost) +
                         ".\n\nYour message could not be delivered to the following recipients.\n\n";
  for (const FailedRecipient& r : report.recipients) readable += ReadableLine(r);

  std::string status = "Reporting-MTA: dns; " + Printable(report.reportingHost) + "\n";
  if (!report.arrivalDate.empty()) status += "Arrival-Date: " + report.arrivalDate + "\n";
  for (const FailedRecipient& r : report.recipients) status += "\n" + StatusFields(r);

  std::string header = report.originalHeader;
  if (!header.empty() && header.back() != '\n') header += '\n';

  // RFC 2046 section 5.1.1: the boundary must occur in no part.
  std::string boundary = report.boundary;
  while (readable.find(boundary) != std::string::npos || status.find(boundary) != std::string::npos ||
         header.find(boundary) != std::string::npos) {
    boundary += "=";
  }
  std::string text;
  text += "From: Mail Delivery System <MAILER-DAEMON@" + Printable(report.reportingHost) + ">\n";
  text += "To: " + Printable(report.sender) + "\n";
  text += "Subject: Undelivered Mail Returned to Sender\n";
  text += "Date: " + report.date + "\n";
  text += "Auto-Submitted: auto-replied\n";  // RFC 3834: no reply to a report
  text += "MIME-Version: 1.0\n";
  text += "Content-Type: multipart/report; report-type=delivery-status;\n\tboundary=\"" + boundary + "\"\n";
  text += "\nThis is a MIME-encapsulated message.\n\n";
  text += "--" + boundary + "\nContent-Type: text/plain; charset=us-ascii\n\n" + readable + "\n";
  text += "--" + boundary + "\nContent-Type: message/delivery-status\n\n" + status + "\n";
  text += "--" + boundary + "\nContent-Type: text/rfc822-headers\n\n" + header + "\n";
  text += "--" + boundary + "--\n";
  return text;
}

std::string ReadOriginalHeader(const std::string& dataFile) {
  platform::TextFile file;
  if (!file.Open(dataFile, platform::FileMode::Read)) return "";
  std::string header, line, chunk;
  while (header.size() < kMaxHeader && file.ReadLine(chunk, 1000)) {
    line += chunk;
    if (line.back() != '\n' && !file.AtEof()) continue;  // a longer line goes on
    // Read in text mode a stored line ends CR LF, or LF when it came bare.
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    line.clear();
    if (text.empty() || text == ".") break;
    if (text[0] == '.') text.erase(0, 1);  // RFC 5321 section 4.5.2
    header += text + "\n";
  }
  return header;
}
