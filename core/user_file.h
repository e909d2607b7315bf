// popusers.ini as lines: the account line format, and the one routine
// through which every writer (the command line, the console, the desktop
// dialog) changes the file. It takes the file's lock, reads the file afresh,
// applies one edit and replaces the file atomically, so no writer loses
// another's line and a reader never sees half a file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/account_tables.h"

inline constexpr const char* kUserFileName = "popusers.ini";

// One line of the file as stored, and the account it names, if any. The
// text is what gets written; an edit that changes an account replaces the
// whole line (MakeUserLine).
struct UserFileLine {
  std::string text;                   // without its line end
  std::optional<UserRecord> account;  // the name as stored, not upper-cased
};
using UserFileLines = std::vector<UserFileLine>;

// The account of a line "'name';'hash';'flags';'comment'" (its line end
// already cut), names kept as stored; nothing when the line has fewer than
// four fields.
std::optional<UserRecord> ParseUserLine(const std::string& line);
// The account's line, without line end.
std::string FormatUserLine(const UserRecord& user);
UserFileLine MakeUserLine(const UserRecord& user);

// A field that can be stored without splitting its line: no ';', CR, LF, NUL.
bool IsStorableUserField(const std::string& field);
// How many characters more the account's line can take and still be read
// back in one piece by the loader (at most 254 characters a line, CR LF
// included); 0 when it is full or too long already.
std::size_t UserLineRoom(const UserRecord& user);
// Storable fields, and a line the loader reads back in one piece.
bool IsStorableUserRecord(const UserRecord& user);

enum class UserFileEditResult {
  Written,    // the edit changed the lines and the file was replaced
  Unchanged,  // the edit declined (returned false); the file is as it was
  Refused,    // a line the edit made is not storable; nothing written
  Failed,     // the file could not be locked, read or replaced
};

// In the current folder: locks popusers.ini (creating it empty, mode 0600,
// when missing), reads all of its lines, calls `edit` with them, and when it
// returns true writes them back (mode 0600) through a temporary file and a
// rename. A line whose text was read keeps its stored bytes (an unended last
// line gains a line end); any other line must be storable, its account too,
// or nothing is written. Blocks while another writer, in this process or
// another, holds the lock; never call it on the window thread.
UserFileEditResult EditUserFile(const std::function<bool(UserFileLines& lines)>& edit);

// Common edits. AppendAccount adds the line at the end; AppendNewAccount
// does so only when no line names the account already, in any letter case
// ("alice" and "ALICE" are one account), and returns false (nothing to
// change) otherwise; RemoveFirstAccount removes the first line whose
// account name equals `name` ignoring case and returns false (nothing to
// change) when there is none.
bool AppendAccount(UserFileLines& lines, const UserRecord& user);
bool AppendNewAccount(UserFileLines& lines, const UserRecord& user);
bool RemoveFirstAccount(UserFileLines& lines, const std::string& name);
