#include "reception/smtp_parse.h"

#include <cstring>

#include "platform/ascii.h"

namespace {
struct CommandPrefix {
  std::string_view prefix;
  SmtpCommand command;
};
constexpr CommandPrefix kCommands[] = {
    {"HELO", SmtpCommand::Helo}, {"EHLO", SmtpCommand::Ehlo},          {"NOOP", SmtpCommand::Noop},
    {"RSET", SmtpCommand::Rset}, {"MAIL FROM", SmtpCommand::MailFrom}, {"RCPT TO", SmtpCommand::RcptTo},
    {"DATA", SmtpCommand::Data}, {"QUIT", SmtpCommand::Quit},
};
}  // namespace

SmtpCommand ClassifySmtpLine(std::string_view line) {
  for (const CommandPrefix& c : kCommands) {
    if (platform::StartsWithIgnoreCase(line, c.prefix)) return c.command;
  }
  return SmtpCommand::Unknown;
}

void ResetEndOfDataWindow(char window[6]) { std::memcpy(window, "     ", 6); }

bool AdvanceEndOfDataWindow(char window[6], std::string_view bytes) {
  if (bytes.size() >= 5) {
    std::memcpy(window, bytes.data() + bytes.size() - 5, 5);
  } else {
    std::memmove(window, window + bytes.size(), 5 - bytes.size());
    std::memcpy(window + 5 - bytes.size(), bytes.data(), bytes.size());
  }
  window[5] = '\0';
  return std::memcmp(window, "\r\n.\r\n", 5) == 0;
}

std::size_t FindEndOfData(char window[6], std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (AdvanceEndOfDataWindow(window, bytes.substr(i, 1))) return i + 1;
  }
  return std::string_view::npos;
}
