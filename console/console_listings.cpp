/*
 * Builds the texts the console sends for its listings, from server state passed in and from files
 * read on the spot. Each listing starts with a heading that has no line end, adds rows that mostly
 * begin with their own CR LF, and closes with the shared prompt. Format lays out the columns, and
 * WithoutLineEnd cleans lines read from files before they are tested or split. Login names and
 * mail header lines pass through EscapeControlBytes before they reach the operator's terminal.
 * ReadConsoleFile differs: it hands back a file's lines without heading or prompt.
 */
#include "console/console_listings.h"

#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/installed_files.h"
#include "platform/paths.h"
#include "platform/text_file.h"

namespace {

constexpr std::size_t kMaxFileLine = 254;
constexpr char kPrompt[] = "\r\n> ";

// The format may use up to three %s; an argument it does not use is ignored. The 64 spare bytes
// must cover the fixed text and the padding: the relay queue's row needs the most, 30 + 20 columns
// plus CR LF, two blanks and the NUL. A format with wider columns needs more, or snprintf cuts the
// row short.
std::string Format(const char* format, const std::string& a, const std::string& b, const std::string& c = "") {
  std::vector<char> buf(64 + a.size() + b.size() + c.size());
  std::snprintf(buf.data(), buf.size(), format, a.c_str(), b.c_str(), c.c_str());
  return buf.data();
}

std::string WithoutLineEnd(std::string line) {
  // At most one LF goes, then each CR before it, so "a\r\r\n" becomes "a".
  if (!line.empty() && line.back() == '\n') line.pop_back();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A null result tells StatusText to leave the connection out. Submission connections are shown as
// SMTP.
const char* RowKind(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Pop3: return "POP3    ";
    case ConnectionKind::Smtp:
    case ConnectionKind::Submission: return "SMTP    ";
    case ConnectionKind::Telnet: return "Telnet  ";
    case ConnectionKind::WebMail: return "WebMail  ";
    case ConnectionKind::Daytime: break;
  }
  return nullptr;
}

// Subject and sender lines of a stored message, from its header only.
void ReadHeaderLines(platform::TextFile& file, std::string& subject, std::string& from) {
  std::string line;
  while (file.ReadLine(line, kMaxFileLine)) {
    line = WithoutLineEnd(line);
    // The first empty line ends the header, so a "Subject:" inside the body is not picked up. If a
    // field comes twice, the later line wins.
    if (line.empty()) break;
    if (line.starts_with("Subject:")) subject = line;
    if (line.starts_with("From:")) from = line;
  }
}

}  // namespace

std::string UserListText(const UserTable& users) {
  std::string text = "\r\nUsername             Flags          Comment\r\n-----------------------------------------";
  // Widths are minimums: a user name over 20 characters is shown whole and pushes the later
  // columns to the right.
  for (const UserRecord& user : users) text += Format("\r\n%-20s %-14s %s", user.userName, user.flags, user.comment);
  return text + kPrompt;
}

std::string StatusText(ServerContext& server) {
  std::string text = "\r\n#   Type    Username             IP\r\n----------------------------------------------------";
  for (int i = 0; i < server.ConnectionCount(); ++i) {
    const ConnectionRecord& rec = server.Connection(i);
    const char* kind = RowKind(rec.kind);
    // Rows are left out but not renumbered: the number shown stays the index in the connection
    // table, so the list can have gaps.
    if (kind == nullptr) continue;
    char number[16];
    std::snprintf(number, sizeof number, "%-3i ", i);
    // A name given with USER or at the console's login is a stranger's text.
    text += Format("\r\n%s%-20s %s", std::string(number) + kind, EscapeControlBytes(rec.loginName), rec.peerAddress);
  }
  return text + kPrompt;
}

std::string MailListText(const std::string& loginName) {
  std::string text = "\r\nCurrent mails for user " + EscapeControlBytes(loginName) + "\r\n";
  std::string folder = MailboxPath(loginName);
  std::vector<std::string> names = platform::ListFiles(folder, "*.in");
  if (names.empty()) return text + "no mail\r\n> " + kPrompt;
  for (const std::string& name : names) {
    if (name[0] == '.') continue;  // temporary files of the store
    platform::TextFile file;
    // A message that cannot be opened, for instance because it was removed after the folder was
    // listed, is passed over and the listing goes on.
    if (!file.Open(folder + "/" + name, platform::FileMode::Read)) continue;
    std::string subject, from;
    ReadHeaderLines(file, subject, from);
    // The header lines are the sender's text.
    text += "----------------------------------------\r\nSize: " + std::to_string(file.Size()) + "\r\n" +
            EscapeControlBytes(subject) + "\r\n" + EscapeControlBytes(from) + "\r\n";
    file.Close();
  }
  return text + kPrompt;
}

std::string AliasListText() {
  std::string text = "\r\nFrom                 To\r\n----------------------------------------------------";
  platform::TextFile file;
  // When forward.ctl cannot be opened, the listing is just the heading and the prompt.
  if (file.Open("forward.ctl", platform::FileMode::Read)) {
    std::string line;
    while (file.ReadLine(line, kMaxFileLine)) {
      // Counted with the line end as read.
      if (line.size() <= 3) continue;
      // Must come before the split: CR is not among the separators and would otherwise stay
      // attached to the last word.
      line = WithoutLineEnd(line);
      std::vector<std::string> words;
      for (std::size_t pos = 0; pos < line.size();) {
        // Finds the next word from pos on; only blanks up to the end means there are no more
        // words. A run of several blanks or tabs therefore counts as one separator.
        std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
      }
      // Makes words[0] and words[1] exist whatever the line held: a missing word becomes empty,
      // and words after the second are dropped.
      words.resize(2);
      text += Format("\r\n%-20s %-20s", words[0], words[1]);
    }
    file.Close();
  }
  return text + kPrompt;
}

std::string RelayQueueText(const std::vector<RelayQueueView>& queue) {
  if (queue.empty()) return std::string("\r\nThe relay queue is empty") + kPrompt;
  std::string text =
      "\r\nMessage                        Passes  Next try             Recipients\r\n"
      "------------------------------------------------------------------------------";
  for (const RelayQueueView& entry : queue) {
    // busy is tested first, so an entry being delivered shows no time even when nextTry is set; a
    // nextTry of 0 means it is due at once.
    std::string next = entry.busy ? "in delivery" : entry.nextTry == 0 ? "now" : LocalTimeText(entry.nextTry);
    std::string recipients;
    for (const std::string& r : entry.recipients) recipients += (recipients.empty() ? "" : " ") + r;
    char passes[16];
    std::snprintf(passes, sizeof passes, "%-7d", static_cast<int>(entry.tries));
    // Recipients are appended after Format, as the last column, so a list of any length needs
    // neither padding nor buffer space there.
    text += Format("\r\n%-30s %s %-20s", entry.name, passes, next) + " " + recipients;
  }
  return text + "\r\n" + std::to_string(queue.size()) + " queued" + kPrompt;
}

bool ReadConsoleFile(const std::string& path, std::string& text) {
  // Cleared before the open, so a false result leaves text empty instead of holding what the
  // caller had in it.
  text.clear();
  platform::TextFile file;
  if (!platform::OpenShippedText(file, path)) return false;
  std::string line;
  while (file.ReadLine(line, kMaxFileLine)) text += line + "\r";
  file.Close();
  return true;
}
