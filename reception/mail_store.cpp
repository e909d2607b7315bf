#include "reception/mail_store.h"

#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/paths.h"

std::string FormatBaseName(const std::tm& local, int milliseconds, int random) {
  char text[64];
  std::snprintf(text, sizeof text, "%i%02i%02i%02i%02i%02i%i_%04i", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, random);
  return text;
}

int BaseNameRandom(std::time_t seconds) {
  // The classic C library generator: seeded with the time, first draw.
  std::uint32_t state = static_cast<std::uint32_t>(seconds);
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

BaseNameTime NextBaseNameTime(BaseNameTime last, BaseNameTime now) {
  if (now.second > last.second || (now.second == last.second && now.millisecond > last.millisecond)) return now;
  BaseNameTime next = last;
  if (++next.millisecond > 999) {
    ++next.second;
    next.millisecond = 0;
  }
  return next;
}

namespace {

// What tells this server apart from another one filing into the same
// mailbox folders (a shared store): the machine's name and the server
// folder. Mixed into the generator's seed, it gives each server its own
// random part for a second, so two servers naming a message in the same
// millisecond rarely make one name, which a mailbox would then hold for two
// messages one after the other (a POP3 client keeping UIDLs would skip the
// second). Within one server the part stays the same for a second.
std::uint32_t InstanceSalt() {
  static const std::uint32_t salt = [] {
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    std::error_code ec;
    std::string identity = std::string(host) + "\n" + std::filesystem::current_path(ec).string();
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : identity) hash = (hash ^ c) * 16777619u;
    return hash;
  }();
  return salt;
}

}  // namespace

std::string MakeBaseName() {
  // Any thread: the I/O stage makes names for every connection at once.
  static std::mutex mutex;
  static BaseNameTime last;
  std::lock_guard<std::mutex> lock(mutex);
  timeval clock{};
  gettimeofday(&clock, nullptr);
  BaseNameTime t = NextBaseNameTime(last, BaseNameTime{clock.tv_sec, static_cast<int>(clock.tv_usec / 1000)});
  for (;;) {
    std::tm local{};
    localtime_r(&t.second, &local);
    std::string base =
        FormatBaseName(local, t.millisecond, BaseNameRandom(static_cast<std::time_t>(t.second ^ InstanceSalt())));
    // Names of ours exist only in the case we give them.
    if (!platform::FileExists(HeaderPath(base), platform::NameCase::AsGiven) &&
        !platform::FileExists(DataPath(base), platform::NameCase::AsGiven)) {
      last = t;
      return base;
    }
    t = NextBaseNameTime(t, t);  // taken by a message of an earlier run
  }
}
