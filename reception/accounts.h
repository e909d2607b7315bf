// Account, served-host and alias files of the server folder: popusers.ini,
// domain.ini and forward.ctl, their in-memory tables, and the password hash.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/account_tables.h"
#include "core/user_file.h"

struct AliasEntry {
  std::string alias;
  std::string target;  // a mailbox folder name
};

using LogFn = std::function<void(const std::string&)>;
// A line a loader leaves out (numbered from 1 as an editor counts) and why,
// for the folder check; the server itself does not ask.
using LineProblemFn = std::function<void(int lineNumber, const std::string& why)>;

inline constexpr const char* kDefaultHostName = "system.mail";

// True if a file or folder of that name exists (names ignore letter case).
bool FileExists(const std::string& path);

// Creates domain.ini with the default host name when it is missing; with
// `tell` set the administrator is told which address mail now reaches.
// False when it was missing and could not be created.
bool EnsureDomainFile(bool tell);

// Creates an empty popusers.ini, readable by the server's user only, unless
// one exists. False when none exists and it could not be created.
bool CreateEmptyUserFile();

// Loads popusers.ini and domain.ini into the tables (emptied first) and
// creates mail/, mail/unknown/ and every account's mailbox folder. Texts for
// the log go to `log`.
void LoadAccounts(UserTable& users, DomainTable& domains, const LogFn& log);

// Reads popusers.ini into the table (emptied first) by the same rules as
// LoadAccounts, without touching any folder. False when it cannot be opened.
bool ReadUserFile(UserTable& users, const LogFn& log, const LineProblemFn& problem = {});

// Reads domain.ini into the table (emptied first) by the rules of
// LoadAccounts. False when it cannot be opened.
bool ReadDomainFile(DomainTable& domains, const LineProblemFn& problem = {});

// Writes the table to popusers.ini (mode 0600, atomically) under the lock
// of EditUserFile. False when the file cannot be written; false, writing
// nothing, when a record is not storable.
bool WriteUserFile(const UserTable& users);

// Reads forward.ctl afresh. False when it cannot be opened. Lines of three
// characters or fewer, and lines without a target, name no alias. Entries
// whose target is not a plain folder name are skipped and reported to `log`.
bool ReadAliasFile(std::vector<AliasEntry>& entries, const LogFn& log, const LineProblemFn& problem = {});

// Headless administration from the command line; return the exit status.
int RunAddUser(const std::string& name, const std::string& flags);
// The new form of hash, or with `legacy` the old checksum form.
int RunHashPassword(bool legacy);
