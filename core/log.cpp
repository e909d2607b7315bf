#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <sys/time.h>

#include "core/settings.h"
#include "platform/text_file.h"

namespace {
std::map<int, LogListener>& Listeners() {
  static std::map<int, LogListener> listeners;
  return listeners;
}
int g_next_listener = 1;
}  // namespace

int AddLogListener(LogListener listener) {
  int id = g_next_listener++;
  Listeners().emplace(id, std::move(listener));
  return id;
}

void RemoveLogListener(int id) { Listeners().erase(id); }

void WriteLog(const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  // Received command lines carry their own line end; one entry is one line,
  // and text from a client cannot start a line of its own.
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::string entry = std::string(stamp) + " ";
  for (char c : line) {
    if (c == '\r') {
      entry += "\\r";
    } else if (c == '\n') {
      entry += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      entry += hex;
    } else {
      entry.push_back(c);
    }
  }
  entry += "\n";
  std::fwrite(entry.data(), 1, entry.size(), stdout);
  std::fflush(stdout);

  if (ServerFlag("LogFile", FlagCompare::Exact)) {
    platform::TextFile file;
    if (file.Open("larkpost.log", platform::FileMode::Append, true)) {
      file.Write(entry);
      file.Close();
    }
  }
  // A listener may remove itself while being called: walk a copy.
  auto listeners = Listeners();
  for (auto& [id, listener] : listeners) listener(text);
}
