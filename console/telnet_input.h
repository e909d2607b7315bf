// The console's keyboard input: one read at a time, with server-side echo,
// Backspace, and the line collected until Enter. Pure byte work, apart from
// the connection and its states.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/line_session.h"

struct TelnetInputStep {
  enum Kind {
    Ignored,    // nothing to do: empty read, Telnet commands only, NUL, Backspace on nothing
    Erased,     // Backspace: `echo` rubs out the last character
    Collected,  // taken in; the line is not complete yet
    Discarded,  // the input grew too long without a line end and was dropped
    Line,       // `line` is complete
  } kind = Ignored;
  std::string echo;  // bytes to send back first (may be empty)
  std::string line;  // for Line: the text without its line end
};

// Takes one read into `pending`, without the Telnet commands it holds. With
// `noEcho` nothing typed is sent back.
TelnetInputStep TakeTelnetRead(std::string& pending, std::string_view read, bool noEcho);
