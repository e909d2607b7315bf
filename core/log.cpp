#include "core/log.h"

#include <sys/time.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "platform/text_file.h"

namespace {

struct Entry {
  std::time_t stamp;
  std::string text;
};

// What a queued text costs besides its characters (the entry and the
// allocator's share), so that many short texts are bounded too.
constexpr std::size_t kEntryCost = 64;

// The writer gathers lines for at most this long, or this many, before it
// writes them: a line is out within half a millisecond all the same.
constexpr std::chrono::microseconds kBatchWait{500};
constexpr std::size_t kBatchLines = 256;

using ListenerMap = std::map<int, LogListener>;

struct LogState {
  std::mutex mu;  // guards everything down to dropped
  std::condition_variable wakeWriter;
  std::condition_variable writtenMore;
  std::deque<Entry> queue;
  std::size_t pendingBytes = 0;  // queued or in the writer's hands
  std::size_t limit = kDefaultLogBacklogBytes;
  std::uint64_t given = 0;
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  int flushing = 0;  // callers waiting in FlushLog: the writer does not linger

  // Replaced, never changed in place: the writer keeps the map it is walking.
  std::mutex listenersMu;
  std::shared_ptr<const ListenerMap> listeners = std::make_shared<ListenerMap>();
  int nextListener = 1;
  // Held by the writer while it calls listeners, so a removal can wait for a
  // call in progress.
  std::mutex callingMu;
};

thread_local bool t_onWriter = false;

// "LogFile" as last read: the writer looks at this, not at the settings
// file, which costs a stat each time even when it has not changed.
std::atomic<bool> g_toFile{false};

}  // namespace

std::string LocalTimeText(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      escaped += hex;
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

namespace {

std::time_t Now() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

std::string FormatLine(const Entry& e) {
  // Received command lines carry their own line end; one entry is one line.
  std::string_view line = e.text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return LocalTimeText(e.stamp) + " " + EscapeControlBytes(line) + "\n";
}

// Called with s.mu held.
void Enqueue(LogState& s, Entry e) {
  s.pendingBytes += e.text.size() + kEntryCost;
  s.queue.push_back(std::move(e));
  ++s.given;
  // The writer needs a call only to start a batch or to end its wait for
  // one early (see WriterLoop); every other line finds it on its way.
  if (s.queue.size() == 1 || s.queue.size() == kBatchLines) s.wakeWriter.notify_one();
}

// Called with s.mu held; stands where the dropped texts would have been.
void EnqueueDropNotice(LogState& s) {
  Enqueue(s, {Now(), std::to_string(s.dropped) + " log lines dropped: the log output could not keep up"});
  s.dropped = 0;
}

void CallListeners(LogState& s, const std::string& text) {
  std::lock_guard calling(s.callingMu);
  // Looked up afresh before each call: a listener removed by an earlier one,
  // even for this same text, is not called.
  for (int last = 0;;) {
    std::shared_ptr<const ListenerMap> map;
    {
      std::lock_guard lock(s.listenersMu);
      map = s.listeners;
    }
    auto it = map->upper_bound(last);
    if (it == map->end()) return;
    last = it->first;
    it->second(text);
  }
}

void WriteBatch(LogState& s, const std::deque<Entry>& batch) {
  std::string lines;
  for (const Entry& e : batch) lines += FormatLine(e);
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);

  if (g_toFile.load(std::memory_order_relaxed)) {
    platform::TextFile file;
    if (file.Open("larkpost.log", platform::FileMode::Append, true)) {
      file.Write(lines);
      file.Close();
    }
  }
  for (const Entry& e : batch) CallListeners(s, e.text);
}

// Takes whatever is queued at once, so a line appears as soon as the one
// before it is out.
[[noreturn]] void WriterLoop(LogState* state) {
  LogState& s = *state;
  t_onWriter = true;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wakeWriter.wait(lock, [&] { return !s.queue.empty() || s.dropped > 0; });
    // A moment for more lines to come: a busy server logs several lines for
    // every message on every connection, and waking this thread for each
    // would cost the window thread a wake-up a line.
    s.wakeWriter.wait_for(lock, kBatchWait, [&] { return s.queue.size() >= kBatchLines || s.flushing > 0; });
    if (s.queue.empty()) EnqueueDropNotice(s);
    std::deque<Entry> batch;
    batch.swap(s.queue);
    lock.unlock();
    WriteBatch(s, batch);
    std::size_t bytes = 0;
    for (const Entry& e : batch) bytes += e.text.size() + kEntryCost;
    lock.lock();
    s.pendingBytes -= bytes;
    s.written += batch.size();
    s.writtenMore.notify_all();
  }
}

// Made at the first use and never destroyed: threads that log while the
// process ends must not find it gone. The writer is never joined.
LogState& State() {
  static LogState* state = [] {
    ReadLogSettings();
    auto* s = new LogState;
    std::thread(WriterLoop, s).detach();
    // Registered after the static objects it may still need, so it runs first.
    std::atexit(FlushLog);
    return s;
  }();
  return *state;
}

}  // namespace

int AddLogListener(LogListener listener) {
  LogState& s = State();
  std::lock_guard lock(s.listenersMu);
  auto map = std::make_shared<ListenerMap>(*s.listeners);
  int id = s.nextListener++;
  map->emplace(id, std::move(listener));
  s.listeners = std::move(map);
  return id;
}

void RemoveLogListener(int id) {
  LogState& s = State();
  {
    std::lock_guard lock(s.listenersMu);
    auto map = std::make_shared<ListenerMap>(*s.listeners);
    map->erase(id);
    s.listeners = std::move(map);
  }
  if (!t_onWriter) {
    std::lock_guard wait_for_call(s.callingMu);
  }
}

void WriteLog(const std::string& text) {
  Entry e{Now(), text};
  LogState& s = State();
  std::lock_guard lock(s.mu);
  // An empty queue takes any text, so one longer than the limit still goes.
  if (s.pendingBytes > 0 && s.pendingBytes + e.text.size() + kEntryCost > s.limit) {
    ++s.dropped;
    return;
  }
  if (s.dropped > 0) EnqueueDropNotice(s);
  Enqueue(s, std::move(e));
}

void FlushLog() {
  if (t_onWriter) return;
  LogState& s = State();
  std::unique_lock lock(s.mu);
  std::uint64_t target = s.given + (s.dropped > 0 ? 1 : 0);
  ++s.flushing;
  s.wakeWriter.notify_one();
  s.writtenMore.wait(lock, [&] { return s.written >= target; });
  --s.flushing;
}

void ReadLogSettings() { g_toFile.store(ServerFlag("LogFile", FlagCompare::Exact), std::memory_order_relaxed); }

void SetLogBacklogLimit(std::size_t bytes) {
  LogState& s = State();
  std::lock_guard lock(s.mu);
  s.limit = bytes;
}
