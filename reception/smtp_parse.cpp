#include "reception/smtp_parse.h"

#include <cctype>
#include <cstring>

namespace {
struct CommandPrefix {
  std::string_view prefix;
  SmtpCommand command;
};
constexpr CommandPrefix kCommands[] = {
    {"HELO", SmtpCommand::Helo},       {"EHLO", SmtpCommand::Ehlo},     {"NOOP", SmtpCommand::Noop},
    {"RSET", SmtpCommand::Rset},       {"MAIL FROM", SmtpCommand::MailFrom}, {"RCPT TO", SmtpCommand::RcptTo},
    {"DATA", SmtpCommand::Data},       {"QUIT", SmtpCommand::Quit},
};
}  // namespace

SmtpCommand ClassifySmtpLine(std::string_view line) {
  for (const CommandPrefix& c : kCommands) {
    if (line.size() < c.prefix.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < c.prefix.size() && match; ++i) {
      match = std::toupper(static_cast<unsigned char>(line[i])) == c.prefix[i];
    }
    if (match) return c.command;
  }
  return SmtpCommand::Unknown;
}

void ResetEndOfDataWindow(char window[6]) {
  std::memcpy(window, "     ", 6);
}

bool AdvanceEndOfDataWindow(char window[6], std::string_view bytes) {
  std::string joined = std::string(window, 5) + std::string(bytes);
  std::memcpy(window, joined.data() + joined.size() - 5, 5);
  window[5] = '\0';
  return std::memcmp(window, "\r\n.\r\n", 5) == 0;
}

bool RecipientHost(const std::string& line, std::string& host) {
  std::size_t at = line.rfind('@');
  std::size_t gt = line.rfind('>');
  if (at == std::string::npos || gt == std::string::npos || at > gt) return false;
  host = line.substr(at + 1, gt - at - 1);
  return true;
}
