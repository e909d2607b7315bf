// A user's mailbox as POP3 and WebMail see it: the ".in" files of the
// mailbox folder in ascending name order (base names begin with the time,
// so this is arrival order), numbered from 1.
#pragma once

#include <string>
#include <vector>

struct MailboxMessage {
  std::string path;      // relative to the server folder
  long long size = 0;    // stored size in bytes
};

// The messages of the account's folder; none when the name is not a plain
// folder name or the folder does not exist. Read afresh at every call.
std::vector<MailboxMessage> ListMailbox(const std::string& login_name);
