// Command-line administration run in the server folder: adding an account
// and printing a password's hash. Both read the password from standard input.
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/ascii.h"
#include "platform/paths.h"
#include "core/user_file.h"
#include "reception/accounts.h"

namespace {

// The loader reads at most 254 characters per line; a longer account line
// would be split into pieces and lost. Of a line, the quotes, separators,
// hash and CR LF take 21 characters (comment empty).
constexpr std::size_t kMaxNameAndFlags = 254 - 21;

// Reads the first line of standard input without its line end (LF or
// CR LF). On a terminal, prompts on stderr and reads with echo off. False
// when standard input ends before a single character.
bool ReadPasswordLine(std::string& password) {
  password.clear();
  termios saved{};
  bool echo_off = false;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }

  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = ::getline(&buffer, &capacity, stdin);
  if (length > 0) password.assign(buffer, static_cast<std::size_t>(length));
  ::free(buffer);

  if (echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter typed was not echoed.
    std::fputs("\n", stderr);
  }
  if (length <= 0) return false;

  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  return true;
}

}  // namespace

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
  if (name.size() + flags.size() > kMaxNameAndFlags) {
    std::fprintf(stderr, "larkpost: name and flags together may have at most %zu characters\n", kMaxNameAndFlags);
    return 1;
  }

  std::string password;
  if (!ReadPasswordLine(password)) {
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
  user.passwordHash = HashPassword(password);
  user.flags = flags;
  // Decided on the lines read under the lock, so of two runs adding one
  // name only the first does; "alice" and "ALICE" are one account.
  bool exists = false;
  UserFileEditResult result = EditUserFile([&](UserFileLines& lines) {
    for (const UserFileLine& line : lines) {
      if (line.account && platform::EqualsIgnoreCase(line.account->userName, name)) exists = true;
    }
    return !exists && AppendAccount(lines, user);
  });
  if (exists) {
    std::fprintf(stderr, "larkpost: account %s already exists\n", name.c_str());
    return 1;
  }
  if (result != UserFileEditResult::Written) {
    std::fputs("larkpost: popusers.ini cannot be written\n", stderr);
    return 1;
  }
  // The server creates missing mailbox folders at every load, so a failure
  // here does not lose the account.
  if (!platform::MakeFolder("mail") || !platform::MakeFolder("mail/" + platform::ToLowerAscii(name))) {
    std::fprintf(stderr, "larkpost: mailbox folder mail/%s could not be created\n", platform::ToLowerAscii(name).c_str());
  }
  std::printf("Account %s added\n", name.c_str());
  return 0;
}

int RunHashPassword() {
  std::string password;
  ReadPasswordLine(password);
  std::printf("%s\n", HashPassword(password).c_str());
  return 0;
}
