// A user's mailbox as POP3 and WebMail see it: the ".in" files of the
// mailbox folder in arrival order, numbered from 1.
#pragma once

#include <string>
#include <vector>

#include "mailbox/folder_listing_cache.h"

struct MailboxMessage {
  std::string path;     // relative to the server folder
  long long size = -1;  // stored size in bytes, when asked for
};

// The messages of the account's folder, always as a fresh read of the
// folder would give them (a listing is reused only while the folder is
// provably unchanged); none when the name is not a plain folder name or the
// folder does not exist. Window thread only.
SharedListing ListMailboxNames(const std::string& login_name);

// The same with each file's path and, with sizes, its stored size (a stat
// each, read afresh every time: a file can grow without its folder
// changing).
std::vector<MailboxMessage> ListMailbox(const std::string& login_name, bool with_sizes = true);

// The path of message n (from 1) of a listing; false when there is none.
bool MessagePath(const FolderListing& box, int n, std::string& path);

// A message's unique id for UIDL (RFC 1939 section 7: 1 to 70 characters
// from 0x21 to 0x7E): its file name without ".in", which is unique in its
// folder and stays while the message does. A name that does not fit (put
// there by hand) gets "~" and a hash of the name in hexadecimal instead,
// which is as stable.
std::string UniqueId(const std::string& file_name);

// Deletes a message file and drops its folder's kept listing at once.
bool RemoveMailboxMessage(const std::string& path);

// Ascending file name, except that base names made within one second are
// ordered by their milliseconds, which carry no leading zeros ("…059_" was
// made before "…0510_"): together, the order of arrival.
bool MailboxNameLess(const std::string& a, const std::string& b);

// The names sorted by MailboxNameLess; names of equal order fall back to
// plain byte order, so the numbering never depends on the folder's
// enumeration order.
void SortMailboxNames(std::vector<std::string>& names);

// The stored size of one message file (0 when it is gone).
long long StoredSize(const std::string& path);
