// The names of received messages: message base names (the spool's
// paths and formats are core/spool.h's).
#pragma once

#include <ctime>
#include <string>

#include "core/spool.h"

// "%i%02i%02i%02i%02i%02i%i_%04i": local date and time to the second, the
// milliseconds without leading zeros, '_' and a random part that is the same
// for every name made within one second.
std::string FormatBaseName(const std::tm& local, int milliseconds, int random);

// The random part for a time in whole seconds: the generator is seeded with
// the time just before each draw.
int BaseNameRandom(std::time_t seconds);

// A point of the base names' clock: whole seconds and milliseconds 0 to 999.
struct BaseNameTime {
  std::time_t second = 0;
  int millisecond = -1;
};

// The time for the next base name: `now`, unless that is not after `last`
// (two messages in one millisecond, or the clock set back), then one
// millisecond after `last`, carried into the next second so the field never
// reaches 1000 (a 4-digit field would sort out of arrival order).
BaseNameTime NextBaseNameTime(BaseNameTime last, BaseNameTime now);

// A new base name for a message. Unique within the process and against the
// spool: two messages in one millisecond would otherwise share their files.
// Any thread; it looks at the spool, so not the window thread.
std::string MakeBaseName();
