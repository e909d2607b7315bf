// A user's mailbox as POP3 and WebMail see it: the ".in" files of the
// mailbox folder in arrival order, numbered from 1.
#pragma once

#include <string>
#include <vector>

struct MailboxMessage {
  std::string path;      // relative to the server folder
  long long size = -1;   // stored size in bytes, when asked for
};

// The messages of the account's folder; none when the name is not a plain
// folder name or the folder does not exist. Read afresh at every call; with
// sizes, every file's stored size too (a stat each, so only when needed).
std::vector<MailboxMessage> ListMailbox(const std::string& login_name, bool with_sizes = true);

// Ascending file name, except that base names made within one second are
// ordered by their milliseconds, which carry no leading zeros ("…059_" was
// made before "…0510_"): together, the order of arrival.
bool MailboxNameLess(const std::string& a, const std::string& b);

// The stored size of one message file (0 when it is gone).
long long StoredSize(const std::string& path);
