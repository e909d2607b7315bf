// Command-line administration run in the server folder: adding an account
// and printing a password's hash. Both read the password from standard input.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/password_hash.h"
#include "core/spool.h"
#include "core/user_file.h"
#include "platform/ascii.h"
#include "platform/password_input.h"
#include "platform/paths.h"
#include "reception/accounts.h"

int RunAddUser(const std::string& name, const std::string& flags) {
  if (!IsPlainFolderName(name) || !IsStorableUserField(name)) {
    std::fprintf(stderr,
                 "larkpost: '%s' cannot be an account name: it must not be empty, \".\" or \"..\", "
                 "nor hold '/', '\\', ';' or control characters\n",
                 name.c_str());
    return 1;
  }
  if (!IsStorableUserField(flags)) {
    std::fputs("larkpost: flags must not hold ';', CR, LF or NUL\n", stderr);
    return 1;
  }
  // Checked before the password is read: the line's room with the hash
  // alone (every new hash has one length) and no comment.
  UserRecord bare;
  bare.passwordHash = std::string(NewPasswordHashLength(), 'x');
  const std::size_t room = UserLineRoom(bare);
  if (name.size() + flags.size() > room) {
    std::fprintf(stderr, "larkpost: name and flags together may have at most %zu characters\n", room);
    return 1;
  }

  std::string password;
  if (!platform::ReadPasswordLine(password)) {
    std::fputs("larkpost: no password on standard input\n", stderr);
    return 1;
  }
  // Only the hash is stored, so ';' in a password is harmless; a NUL could
  // never be typed at a client.
  if (password.find('\0') != std::string::npos) {
    std::fputs("larkpost: the password must not hold NUL\n", stderr);
    return 1;
  }

  UserRecord user;
  user.userName = name;  // the next load upper-cases it
  user.passwordHash = MakePasswordHash(password);
  user.flags = flags;
  // Decided on the lines read under the lock, so of two runs adding one
  // name only the first does.
  UserFileEditResult result = EditUserFile([&](UserFileLines& lines) { return AppendNewAccount(lines, user); });
  if (result == UserFileEditResult::Unchanged) {
    std::fprintf(stderr, "larkpost: account %s already exists\n", name.c_str());
    return 1;
  }
  if (result != UserFileEditResult::Written) {
    std::fputs("larkpost: popusers.ini cannot be written\n", stderr);
    return 1;
  }
  // The server creates missing mailbox folders at every load, so a failure
  // here does not lose the account.
  if (!platform::MakeFolder(kSpoolFolder) || !platform::MakeFolder(MailboxPath(name))) {
    std::fprintf(stderr, "larkpost: mailbox folder %s could not be created\n", MailboxPath(name).c_str());
  }
  std::printf("Account %s added\n", name.c_str());
  return 0;
}

int RunHashPassword(bool legacy) {
  std::string password;
  platform::ReadPasswordLine(password);
  std::printf("%s\n", (legacy ? HashPassword(password) : MakePasswordHash(password)).c_str());
  return 0;
}
