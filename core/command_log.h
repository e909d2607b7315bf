// How received command lines appear in the log: credentials never do.
#pragma once

#include <string>

// The received text with every line that carries a secret (PASS, AUTH)
// reduced to its command word.
std::string CommandForLog(const std::string& received);
