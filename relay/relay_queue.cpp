// The relay queue under its lock, and the startup scan of the spool folder.
#include "relay/relay_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/paths.h"

namespace {

// Every operation holds the lock for its whole run. The files of a message
// given up go while its entry is still held, so no worker sees them half gone.
struct SharedQueue {
  std::mutex lock;
  std::condition_variable changed;  // notified on every change that may make an entry due
  std::vector<RelayItem> items;
  // Free entries that found no connection to an exchanger: (name, "address:port").
  std::vector<std::pair<std::string, std::string>> waiting;
  // When each exchanger last had room, so that room that came while a pass
  // was finding it full is not missed. Entries older than a minute go.
  std::map<std::string, std::chrono::steady_clock::time_point> roomAt;
  bool stopping = false;
};
// Never destroyed: a worker still in a pass when the process ends may reach
// for the queue after the static destructors ran.
SharedQueue& g_shared = *new SharedQueue;
std::mutex& g_lock = g_shared.lock;
std::vector<RelayItem>& g_queue = g_shared.items;

// Position of the last entry named `name`, or -1.
int FindLast(const std::string& name) {
  for (int i = static_cast<int>(g_queue.size()) - 1; i >= 0; --i) {
    if (g_queue[static_cast<std::size_t>(i)].name == name) return i;
  }
  return -1;
}

// Under the lock: the position of the first free entry (count 1 or more)
// due at `now`, or -1; then `next` is the earliest retry time still to come
// among the free entries, if any.
int FirstDue(std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point>& next) {
  next.reset();
  for (std::size_t i = 0; i < g_queue.size(); ++i) {
    const RelayItem& item = g_queue[i];
    if (item.busy || item.tries < 1) continue;
    if (item.retryAt <= now) return static_cast<int>(i);
    if (!next || item.retryAt < *next) next = item.retryAt;
  }
  return -1;
}

// Under the lock: frees the entry at `at`, due at `retryAt`; the waiting
// workers learn the new due time.
void FreeUntil(int at, std::chrono::steady_clock::time_point retryAt) {
  RelayItem& entry = g_queue[static_cast<std::size_t>(at)];
  entry.retryAt = retryAt;
  entry.busy = false;
  g_shared.changed.notify_all();
}

void Take(int at, RelayItem& out) {
  RelayItem& chosen = g_queue[static_cast<std::size_t>(at)];
  std::erase_if(g_shared.waiting, [&chosen](const auto& wait) { return wait.first == chosen.name; });
  chosen.busy = true;
  out = chosen;
}

// The pass count in line 1 of a header file; 1 when the line holds none, so
// the message is still taken up. Also the reception stamp of line 2 when
// asked for. False when the file cannot be opened.
bool ReadHeaderCount(const std::string& base, std::int32_t& count, std::string* stamp = nullptr) {
  Envelope header;
  if (!ReadEnvelopeFile(HeaderPath(base), header)) return false;
  count = header.count.value_or(1);
  if (stamp != nullptr) *stamp = header.stamp;
  return true;
}

struct SpooledHeader {
  std::string base;
  std::int32_t count;
  std::string stamp;
};

// The spool's header files in order of reception, so that the queue rebuilt
// at startup still hands out the longest waiting first. The stamps
// ("YYYYMMDDhhmmss") sort as text; one second's messages keep the listing's
// order, which is their names'.
std::vector<SpooledHeader> SpooledHeadersByArrival() {
  std::vector<SpooledHeader> found;
  for (const std::string& base : SpooledBaseNames()) {
    SpooledHeader header{base, 1, ""};
    if (ReadHeaderCount(base, header.count, &header.stamp)) found.push_back(std::move(header));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const SpooledHeader& a, const SpooledHeader& b) { return a.stamp < b.stamp; });
  return found;
}

}  // namespace

int QueueAdd(const RelayItem& item) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_queue.push_back(item);
  // All, not one: a waiter that takes another entry must not leave this
  // one's retry time unknown to the rest.
  g_shared.changed.notify_all();
  return static_cast<int>(g_queue.size()) - 1;
}

bool QueuePickNext(RelayItem& out, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::optional<std::chrono::steady_clock::time_point> next;
  const int at = FirstDue(now, next);
  if (at < 0) return false;
  Take(at, out);
  return true;
}

bool QueueWaitNext(RelayItem& out) {
  std::unique_lock<std::mutex> hold(g_lock);
  for (;;) {
    if (g_shared.stopping) return false;
    std::optional<std::chrono::steady_clock::time_point> next;
    const int at = FirstDue(std::chrono::steady_clock::now(), next);
    if (at >= 0) {
      Take(at, out);
      return true;
    }
    if (next) {
      g_shared.changed.wait_until(hold, *next);
    } else {
      g_shared.changed.wait(hold);
    }
  }
}

void QueueStop() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_shared.stopping = true;
  g_shared.changed.notify_all();
}

bool QueueRemove(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_lock);
  int at = FindLast(name);
  if (at < 0) return false;
  g_queue.erase(g_queue.begin() + at);
  return true;
}

bool QueueBumpTries(const RelayItem& item) {
  std::lock_guard<std::mutex> hold(g_lock);
  int at = FindLast(item.name);
  if (at < 0) return false;
  g_queue[static_cast<std::size_t>(at)].tries = NextPassCount(item.tries);
  FreeUntil(at, item.retryAt);
  return true;
}

bool QueueRetryLater(const RelayItem& item, const std::vector<std::string>& waitingFor,
                     std::chrono::steady_clock::time_point taken) {
  std::lock_guard<std::mutex> hold(g_lock);
  int at = FindLast(item.name);
  if (at < 0) return false;
  const bool roomSince = std::any_of(waitingFor.begin(), waitingFor.end(), [taken](const std::string& destination) {
    auto it = g_shared.roomAt.find(destination);
    return it != g_shared.roomAt.end() && it->second >= taken;
  });
  if (roomSince) {
    FreeUntil(at, {});
    return true;
  }
  for (const std::string& destination : waitingFor) g_shared.waiting.emplace_back(item.name, destination);
  FreeUntil(at, item.retryAt);
  return true;
}

namespace {

// Under the lock: makes the first arrived entry waiting for `destination`
// due at once, if it arrived before position `before`; false when none.
bool WakeFirstWaiting(const std::string& destination, int before) {
  auto first = g_shared.waiting.end();
  int firstAt = -1;
  for (auto it = g_shared.waiting.begin(); it != g_shared.waiting.end(); ++it) {
    const int at = it->second == destination ? FindLast(it->first) : -1;
    if (at >= 0 && at < before && (firstAt < 0 || at < firstAt)) {
      first = it;
      firstAt = at;
    }
  }
  if (firstAt < 0) return false;
  g_shared.waiting.erase(first);
  g_queue[static_cast<std::size_t>(firstAt)].retryAt = {};
  g_shared.changed.notify_all();
  return true;
}

}  // namespace

bool QueueBehindOthers(const std::string& name, const std::string& destination) {
  std::lock_guard<std::mutex> hold(g_lock);
  const int at = FindLast(name);
  return at >= 0 && WakeFirstWaiting(destination, at);
}

void QueueWakeWaitingFor(const std::string& destination) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(g_shared.roomAt, [now](const auto& room) { return now - room.second > std::chrono::minutes(1); });
  g_shared.roomAt[destination] = now;
  // Room for one message: the one that arrived first takes it, and the
  // rest are not woken only to find the exchanger full again.
  WakeFirstWaiting(destination, static_cast<int>(g_queue.size()));
}

int QueueFlush() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The epoch of the steady clock lies before every "now".
  for (RelayItem& item : g_queue) item.retryAt = {};
  g_shared.changed.notify_all();
  return static_cast<int>(g_queue.size());
}

RelayGiveUp QueueHoldForGiveUp(const std::string& name, RelayItem& out) {
  std::lock_guard<std::mutex> hold(g_lock);
  int at = FindLast(name);
  if (at < 0) return RelayGiveUp::NotQueued;
  RelayItem& entry = g_queue[static_cast<std::size_t>(at)];
  if (entry.busy) return RelayGiveUp::InDelivery;
  entry.busy = true;
  out = entry;
  return RelayGiveUp::Started;
}

bool QueueRelease(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_lock);
  int at = FindLast(name);
  if (at < 0) return false;
  g_queue[static_cast<std::size_t>(at)].busy = false;
  g_shared.changed.notify_all();
  return true;
}

std::vector<RelayItem> QueueSnapshot() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_queue;
}

void QueueClear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_queue.clear();
  g_shared.waiting.clear();
  g_shared.roomAt.clear();
  g_shared.stopping = false;
}

void ScanSpool(ServerContext& server) {
  // Scratch envelopes live only while a message is routed; one left behind
  // is a routing that a crash cut short, and the message's own envelope is
  // still there for it to be routed again.
  for (const std::string& name : platform::ListFiles(kSpoolFolder, "*.tmp")) {
    if (!name.empty() && name[0] != '.') platform::RemoveFile(SpoolPath(name));
  }
  for (const SpooledHeader& found : SpooledHeadersByArrival()) {
    const std::string& base = found.base;
    const std::int32_t count = found.count;
    if (count != 1) {
      // A count below 1 stays queued but is never handed out.
      QueueAdd(RelayItem{base, count, false});
      continue;
    }
    // Count 1: reception wrote the header but routing never ran. The message
    // was accepted only if its data is complete; otherwise no 250 reply was
    // ever sent for it and the sender still holds it.
    if (DataFileComplete(base)) {
      server.LogMessage("Routing message left by an earlier run: " + base);
      server.RouteNewMail(base);
    } else {
      server.LogMessage("Removing unfinished message from the spool: " + base);
      RemoveSpooledMessage(base);
    }
  }
}

int RouteLeftMessages(ServerContext& server) {
  int routed = 0;
  for (const std::string& base : SpooledBaseNames()) {
    std::int32_t count = 1;
    if (!ReadHeaderCount(base, count) || count != 1) continue;
    // Data still arriving (or never finished: the next start removes it)
    // belongs to reception, not to routing.
    if (!DataFileComplete(base)) continue;
    if (!server.RouteNewMail(base)) continue;  // held: reception or routing is on it
    server.LogMessage("Routing again a message left in the spool: " + base);
    ++routed;
  }
  return routed;
}

void RemoveOrphanDataFiles(ServerContext& server) {
  std::vector<std::string> envelopes;
  for (const std::string& base : SpooledBaseNames()) envelopes.push_back(platform::ToLowerAscii(base));
  const auto orphan = [&envelopes](const std::string& name, std::size_t suffix) {
    if (name.empty() || name[0] == '.') return false;
    const std::string base = platform::ToLowerAscii(name.substr(0, name.size() - suffix));
    return std::find(envelopes.begin(), envelopes.end(), base) == envelopes.end();
  };
  for (const std::string& name : platform::ListFiles(kSpoolFolder, "*.in")) {
    if (!orphan(name, 3)) continue;
    // The envelope holds the recipients; without it the data reaches no one.
    // Routing removes the envelope before the data, so a crash between the
    // two leaves exactly this.
    server.LogMessage("Removing data file left without its envelope: " + name.substr(0, name.size() - 3));
    platform::RemoveFile(SpoolPath(name));
  }
  // A signature outlives its message when a crash falls between the
  // removals; left alone, it would be sent with a new message of that name.
  for (const std::string& name : platform::ListFiles(kSpoolFolder, "*.dks")) {
    if (orphan(name, 4)) platform::RemoveFile(SpoolPath(name));
  }
}
