// Password input for the command-line tools.
#include "platform/password_input.h"

#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

bool ReadPasswordLine(std::string& password) {
  password.clear();
  termios saved{};
  bool echo_off = false;
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before echo went off.
    echo_off = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }

  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = ::getline(&buffer, &capacity, stdin);
  // The length is passed on, so a NUL byte in the line does not cut it short.
  if (length > 0) password.assign(buffer, static_cast<std::size_t>(length));
  ::free(buffer);

  // Restored before the failure return below, so end of input does not leave the terminal without
  // echo.
  if (echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter typed was not echoed.
    std::fputs("\n", stderr);
  }
  if (length <= 0) return false;

  // A CR goes only together with an LF; an empty line gives an empty password and true.
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  return true;
}

}  // namespace platform
