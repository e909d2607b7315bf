// Reading a password for a command-line tool: the first line of standard
// input, typed without echo when it is a terminal.
#pragma once

#include <string>

namespace platform {

// Reads the first line of standard input without its line end (LF or
// CR LF). On a terminal, prompts on stderr and reads with echo off. False
// when standard input ends before a single character.
bool ReadPasswordLine(std::string& password);

}  // namespace platform
