// The mail store's names: message base names and spool paths.
#pragma once

#include <ctime>
#include <string>

// "%i%02i%02i%02i%02i%02i%i_%04i": local date and time to the second, the
// milliseconds without leading zeros, '_' and a random part that is the same
// for every name made within one second.
std::string FormatBaseName(const std::tm& local, int milliseconds, int random);

// The random part for a time in whole seconds: the generator is seeded with
// the time just before each draw.
int BaseNameRandom(std::time_t seconds);

// A new base name for a message. Unique within the process and against the
// spool: two messages in one millisecond would otherwise share their files.
std::string MakeBaseName();

inline std::string SpoolPath(const std::string& file_name) { return "mail/" + file_name; }
