/*
 * Reads commands and credentials out of received text and watches message data for its end.
 * Nothing is remembered here between calls: the data phase's memory is the caller's six-byte
 * window. Input may hold several lines; the AUTH, bare-command and SIZE readers look at the first
 * alone, while the control-byte check walks them all. The window must be reset before each
 * message, or a CR LF left in it would turn an opening "." line into a false end.
 */
#include "reception/smtp_parse.h"

#include <cstring>

#include "core/line_end.h"
#include "platform/ascii.h"

namespace {
struct CommandPrefix {
  std::string_view prefix;
  SmtpCommand command;
};
constexpr CommandPrefix kCommands[] = {
    {"HELO", SmtpCommand::Helo}, {"EHLO", SmtpCommand::Ehlo},          {"NOOP", SmtpCommand::Noop},
    {"RSET", SmtpCommand::Rset}, {"MAIL FROM", SmtpCommand::MailFrom}, {"RCPT TO", SmtpCommand::RcptTo},
    {"DATA", SmtpCommand::Data}, {"QUIT", SmtpCommand::Quit},          {"STARTTLS", SmtpCommand::StartTls},
    {"AUTH", SmtpCommand::Auth},
};

// Up to and with its first LF; the whole text when it has none.
std::string_view FirstLine(std::string_view line) {
  std::size_t lf = line.find('\n');
  return lf == std::string_view::npos ? line : line.substr(0, lf + 1);
}
}  // namespace

// No prefix in the table begins another, so the order of its rows does not affect the result.
SmtpCommand ClassifySmtpLine(std::string_view line) {
  for (const CommandPrefix& c : kCommands) {
    if (platform::StartsWithIgnoreCase(line, c.prefix)) return c.command;
  }
  return SmtpCommand::Unknown;
}

AuthCommand ReadAuthCommand(std::string_view line) {
  std::string_view words = WithoutLineEnd(FirstLine(line));
  AuthCommand out;
  // The search starts behind the four letters of "AUTH", which the caller must have matched
  // already; a line with nothing more leaves the mechanism empty.
  std::size_t start = words.find_first_not_of(' ', 4);
  if (start == std::string_view::npos) return out;
  std::size_t blank = words.find(' ', start);
  out.mechanism = platform::ToUpperAscii(std::string(words.substr(start, blank - start)));
  if (blank == std::string_view::npos) return out;
  std::size_t initial = words.find_first_not_of(' ', blank);
  if (initial == std::string_view::npos) return out;
  out.hasInitial = true;
  out.initial = std::string(words.substr(initial));
  return out;
}

bool HasControlBytesInLines(std::string_view input) {
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
    if (platform::HasControlByte(WithoutLineEnd(line))) return true;
    // The line still includes its LF here, so each pass removes at least one byte and the loop
    // ends.
    input.remove_prefix(line.size());
  }
  return false;
}

bool ReadPlainResponse(const std::string& decoded, PlainCredentials& out) {
  std::size_t first = decoded.find('\0');
  std::size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
  // Exactly two NULs are required; a third would otherwise become part of the password.
  if (second == std::string::npos || decoded.find('\0', second + 1) != std::string::npos) return false;
  out.authzid = decoded.substr(0, first);
  // For NUL "bob" NUL "pw", first is 0 and second is 4, so three characters from offset 1 give
  // "bob".
  out.authcid = decoded.substr(first + 1, second - first - 1);
  out.password = decoded.substr(second + 1);
  return !out.authcid.empty();
}

bool IsBareCommand(std::string_view line, std::string_view word) {
  std::string_view first = FirstLine(line);
  if (!platform::StartsWithIgnoreCase(first, word)) return false;
  std::string_view rest = first.substr(word.size());
  // Even one blank before the line end makes this false, as does a line whose LF has not arrived.
  return rest == "\r\n" || rest == "\n";
}

std::uint64_t DeclaredMessageSize(std::string_view line) {
  std::string upper = platform::ToUpperAscii(std::string(FirstLine(line)));
  std::size_t after = upper.rfind('>');
  // Starting at the last ">" keeps a " SIZE=" inside the address from being taken for the
  // parameter.
  std::size_t at = upper.find(" SIZE=", after == std::string::npos ? 0 : after);
  if (at == std::string::npos) return 0;
  std::uint64_t size = 0;
  for (std::size_t i = at + 6; i < upper.size() && upper[i] >= '0' && upper[i] <= '9'; ++i) {
    std::uint64_t digit = static_cast<std::uint64_t>(upper[i] - '0');
    // Tested before multiplying, since the unsigned product would wrap round to a small size and
    // slip under the caller's limit.
    if (size > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    size = size * 10 + digit;
  }
  return size;
}

void ResetEndOfDataWindow(char window[6]) { std::memcpy(window, "     ", 6); }

bool AdvanceEndOfDataWindow(char window[6], std::string_view bytes) {
  if (bytes.size() >= 5) {
    std::memcpy(window, bytes.data() + bytes.size() - 5, 5);
  } else {
    // A short read keeps the newest old bytes: with two bytes read, the last three move to the
    // front and the new ones fill places 3 and 4. The ranges can overlap, hence memmove.
    std::memmove(window, window + bytes.size(), 5 - bytes.size());
    std::memcpy(window + 5 - bytes.size(), bytes.data(), bytes.size());
  }
  window[5] = '\0';
  // Only the end of the read is compared: after CR LF "." CR LF "QUIT" CR LF in one read the
  // window holds "UIT" CR LF, and the result is false.
  return std::memcmp(window, "\r\n.\r\n", 5) == 0;
}

std::size_t FindEndOfData(char window[6], std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Feeding single bytes tests the window at every position, so an end in mid-read or split
    // across two reads is found.
    if (AdvanceEndOfDataWindow(window, bytes.substr(i, 1))) return i + 1;
  }
  return std::string_view::npos;
}
