#include "console/telnet_input.h"

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
// RFC 854: IAC starts every Telnet command.
constexpr unsigned char kIac = 255;
constexpr unsigned char kSe = 240, kSb = 250, kWill = 251, kDont = 254;

// The read without its Telnet commands (RFC 854: IAC and one command byte,
// WILL/WONT/DO/DONT with their option byte, SB ... IAC SE; IAC IAC is one
// data byte 255). A client's answers to the option offer may share a read
// with the first key typed, which must not be lost with them. A command cut
// off at the end of the read is dropped.
std::string WithoutTelnetCommands(std::string_view read) {
  std::string text;
  for (std::size_t i = 0; i < read.size(); ++i) {
    auto byte = static_cast<unsigned char>(read[i]);
    if (byte != kIac) {
      text += read[i];
      continue;
    }
    if (++i >= read.size()) break;
    auto command = static_cast<unsigned char>(read[i]);
    if (command == kIac) {
      text += read[i];
    } else if (command >= kWill && command <= kDont) {
      ++i;  // the option
    } else if (command == kSb) {
      while (i + 1 < read.size() &&
             !(static_cast<unsigned char>(read[i]) == kIac && static_cast<unsigned char>(read[i + 1]) == kSe)) {
        ++i;
      }
      ++i;
    }
  }
  return text;
}

bool IsBackspace(std::string_view read) {
  // BS is what the Part's clients send; DEL is what a Linux terminal sends
  // for the same key in character mode.
  return read.size() == 1 && (read[0] == '\b' || read[0] == '\x7f');
}

// Where the line ends: at a CR (RFC 854's end of line is CR LF, and in
// character mode Enter may come as CR NUL), the CR being last or followed by
// one more byte; or at a final LF, for clients that send bare LF lines.
// npos while the line is not complete.
std::size_t LineEnd(const std::string& pending) {
  std::size_t n = pending.size();
  if (n >= 1 && pending[n - 1] == kCr) return n - 1;
  if (n >= 2 && pending[n - 2] == kCr) return n - 2;
  if (n >= 1 && pending[n - 1] == kLf) return n - 1;
  return std::string::npos;
}

std::string_view WithoutTrailingLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == kCr || text.back() == kLf || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

}  // namespace

TelnetInputStep TakeTelnetRead(std::string& pending, std::string_view received, bool noEcho) {
  TelnetInputStep step;
  // Negotiation alone, or a read that starts with NUL (the rest of a CR NUL
  // Enter), is no typing.
  std::string typed = WithoutTelnetCommands(received);
  std::string_view read = typed;
  if (read.empty() || read[0] == '\0') return step;
  if (IsBackspace(read)) {
    if (!pending.empty()) {
      pending.pop_back();
      step.kind = TelnetInputStep::Erased;
      // Back, blank, back; nothing while typing is not echoed, where it
      // would rub out the prompt and tell the password's length.
      if (!noEcho) step.echo = "\b \b";
    }
    return step;
  }
  // The LF of a CR LF whose CR already ended the previous line.
  if (pending.empty() && read[0] == kLf) {
    read.remove_prefix(1);
    if (read.empty()) return step;
  }
  if (!noEcho) step.echo = std::string(WithoutTrailingLineEnd(read));
  pending.append(read);
  if (pending.size() > kMaxLineInput) {
    pending.clear();
    step.kind = TelnetInputStep::Discarded;
    return step;
  }
  std::size_t end = LineEnd(pending);
  if (end == std::string::npos) {
    step.kind = TelnetInputStep::Collected;
    return step;
  }
  step.kind = TelnetInputStep::Line;
  step.line = pending.substr(0, end);
  pending.clear();
  return step;
}
