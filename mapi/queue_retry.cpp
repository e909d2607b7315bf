// The gateway's second tries at the queue files that stay.
#include "mapi/queue_retry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/account_tables.h"
#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text_file.h"

namespace {

// Goes through the files left in the queue folder and either forwards each due one again or, once
// it is too old, copies its message into mail folders and removes it. RetryQueueFiles drives the
// pass, and KeepInMailboxes does the giving up. The retries map carries failure counts and due
// times from one pass to the next, while age comes from the file's modification time and so does
// not depend on that map.
constexpr char kQueueFolder[] = "cmcqueue";
constexpr char kEndOfRouting[] = "X-CMCEND";

// Nothing when the file cannot be examined, for instance because it went after the folder was
// listed.
std::optional<std::time_t> ModifiedAt(const std::string& path) {
  struct stat st {};
  if (::stat(platform::ResolvePath(path).c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

// The routing lines' (user, address) pairs and the message after them.
struct QueueFile {
  std::vector<std::pair<std::string, std::string>> recipients;
  std::string message;
};

// Reads lines until the end marker; the message starts right after that line. Without a marker the
// whole file is taken as routing lines and the message is empty.
QueueFile ReadQueueFile(const std::string& bytes) {
  QueueFile file;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
    std::string line = bytes.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    at = next;
    if (line == kEndOfRouting) break;
    std::size_t colon = line.find(':');
    // A failed search passes npos on to the next, so the single test below covers a missing colon
    // and either missing semicolon.
    std::size_t semi = colon == std::string::npos ? colon : line.find(';', colon + 1);
    std::size_t semi2 = semi == std::string::npos ? semi : line.find(';', semi + 1);
    if (semi2 == std::string::npos) continue;
    file.recipients.emplace_back(line.substr(colon + 1, semi - colon - 1), line.substr(semi + 1, semi2 - semi - 1));
  }
  file.message = bytes.substr(std::min(at, bytes.size()));
  return file;
}

// The accounts whose entries name one of the recipients, each once.
std::vector<std::string> AccountsOf(const QueueFile& file, const MapiForwardTable& table) {
  std::vector<std::string> accounts;
  for (const MapiForwardEntry& entry : table) {
    bool named = std::any_of(file.recipients.begin(), file.recipients.end(), [&entry](const auto& r) {
      return r.first == entry.mapiUser && r.second == entry.mapiAddress;
    });
    // Letter case is ignored here, so entries for "Bob" and "bob" give one copy, under the
    // spelling that comes first in the table.
    bool known = std::any_of(accounts.begin(), accounts.end(),
                             [&entry](const std::string& a) { return platform::EqualsIgnoreCase(a, entry.fromUser); });
    // The account name becomes part of a path, so one that is not a plain folder name is passed
    // over.
    if (named && !known && IsPlainFolderName(entry.fromUser)) accounts.push_back(entry.fromUser);
  }
  return accounts;
}

// A new file in the folder under the queue file's name (or one after it,
// never over another message). The path written, or empty.
std::string WriteIntoFolder(const std::string& folder, const std::string& name, const std::string& message) {
  // For "d7.in" the base is "d7", and the names tried are "d7.in", "d7_1.in", up to "d7_999.in".
  const std::string base = name.size() > 3 ? name.substr(0, name.size() - 3) : name;  // without ".in"
  for (int n = 0; n < 1000; ++n) {
    std::string target = MailFolderPath(folder) + "/" + (n == 0 ? name : base + "_" + std::to_string(n) + ".in");
    switch (platform::WriteFileAtomically(target, 0644, platform::Placement::CreateNew, message)) {
      case platform::WriteResult::Written: return target;
      // Only a taken name leads to another number; a failed write ends the search, and the caller
      // then keeps the queue file.
      case platform::WriteResult::Failed: return "";
      case platform::WriteResult::TargetExists: break;
    }
  }
  return "";
}

}  // namespace

std::chrono::seconds QueueRetryInterval(int failures) {
  constexpr std::chrono::seconds kFirst{300}, kLongest{4 * 3600};
  std::chrono::seconds wait = kFirst;
  // Doubles from 5 minutes: 10 after the second failure, 160 after the sixth, and 4 hours from the
  // seventh on. Stopping at the limit also keeps a large count from overflowing the wait.
  for (int i = 1; i < failures && wait < kLongest; ++i) wait *= 2;
  return std::min(wait, kLongest);
}

void NoteFailedForward(QueueRetries& retries, const std::string& name, std::time_t now) {
  QueueRetry& retry = retries[name];
  ++retry.failures;
  // The wait runs from the time passed in, which for RetryQueueFiles is the pass's own time, not
  // the moment the forward ended.
  retry.next = now + QueueRetryInterval(retry.failures).count();
}

void KeepInMailboxes(const QueueRetryPass& pass, const std::string& name) {
  const std::string path = std::string(kQueueFolder) + "/" + name;
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) {
    pass.log("Mapi queue file " + name + " cannot be read, left in cmcqueue\\");
    return;
  }
  QueueFile file = ReadQueueFile(bytes);
  std::vector<std::string> accounts = AccountsOf(file, pass.table);
  bool kept = true;
  auto keep = [&](const std::string& folder) {
    std::string placed = WriteIntoFolder(folder, name, file.message);
    if (placed.empty()) {
      kept = false;
      pass.log("Mapi Forward for " + name + " given up, but mail\\" + folder + " took no copy: left in cmcqueue\\");
      // Leaves only the lambda, so the remaining accounts still get their copies.
      return;
    }
    pass.log("Mapi Forward for " + name + " given up after " + std::to_string(pass.giveUpHours) + " hours, kept in " +
             placed);
  };
  // With no matching account the message goes to the folder "unknown" instead of being lost.
  if (accounts.empty()) keep("unknown");
  for (const std::string& account : accounts) keep(account);
  // Every copy is durable (written and flushed): the queue file may go.
  // After a partial failure it stays and the next reload tries again.
  if (kept) platform::RemoveFile(path);
}

void RetryQueueFiles(const QueueRetryPass& pass, QueueRetries& retries) {
  std::vector<std::string> names = platform::ListFiles(kQueueFolder, "*.in");
  // Drops the entries of files that are gone, so the map does not grow without end. The binary
  // search needs the names in ascending order.
  std::erase_if(retries,
                [&names](const auto& item) { return !std::binary_search(names.begin(), names.end(), item.first); });
  const std::time_t giveUpAge = static_cast<std::time_t>(pass.giveUpHours) * 3600;
  for (const std::string& name : names) {
    // These names already wait for a forward of their own; trying them here as well could send a
    // message twice.
    if (pass.queued.contains(name)) continue;
    std::optional<std::time_t> queuedAt = ModifiedAt(std::string(kQueueFolder) + "/" + name);
    if (!queuedAt) continue;
    auto known = retries.find(name);
    if (known == retries.end()) {
      // A file of an earlier run, or one routing is still handing over:
      // taken as failed once when it was written.
      known = retries.emplace(name, QueueRetry{1, *queuedAt + QueueRetryInterval(1).count()}).first;
    }
    // Age is tested before the due time, so an old file is given up even while its next try lies
    // ahead. Its entry is dropped by a later pass, once the file is gone.
    if (pass.now - *queuedAt >= giveUpAge) {
      KeepInMailboxes(pass, name);
      continue;
    }
    if (pass.now < known->second.next) continue;
    if (pass.forward(name)) {
      retries.erase(known);
      continue;
    }
    // Counted before the log line, which therefore shows the new total: a file first met in this
    // pass starts at one failure, so failing now logs 2 and 10 minutes.
    NoteFailedForward(retries, name, pass.now);
    pass.log("Mapi queue file " + name + " stays after " + std::to_string(retries[name].failures) +
             " failed forwards, next try in " +
             std::to_string(QueueRetryInterval(retries[name].failures).count() / 60) + " minutes");
  }
}
