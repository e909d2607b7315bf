// The relay queue under its lock, and the startup scan of the spool folder.
#include "relay/relay_queue.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/spool.h"
#include "platform/ascii.h"
#include "platform/paths.h"

namespace {

// Every operation holds the lock for its whole run, the give-up deletions
// included, so a worker never sees an entry whose files are half gone.
std::mutex g_lock;
std::vector<RelayItem> g_queue;

constexpr std::int32_t kGiveUpAfter = 1000;

// Position of the last entry named `name`, or -1.
int FindLast(const std::string& name) {
  for (int i = static_cast<int>(g_queue.size()) - 1; i >= 0; --i) {
    if (g_queue[static_cast<std::size_t>(i)].name == name) return i;
  }
  return -1;
}

// The pass count in line 1 of a header file; 1 when the line holds none, so
// the message is still taken up. False when the file cannot be opened.
bool ReadHeaderCount(const std::string& base, std::int32_t& count) {
  Envelope header;
  if (!ReadEnvelopeFile(HeaderPath(base), header)) return false;
  count = header.count.value_or(1);
  return true;
}

}  // namespace

int QueueAdd(const RelayItem& item) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_queue.push_back(item);
  return static_cast<int>(g_queue.size()) - 1;
}

bool QueuePickNext(RelayItem& out, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Walking backwards and replacing only on a strictly lower count leaves the
  // last appended entry chosen among equals.
  int best = -1;
  for (int i = static_cast<int>(g_queue.size()) - 1; i >= 0; --i) {
    const RelayItem& item = g_queue[static_cast<std::size_t>(i)];
    if (item.busy || item.tries < 1 || item.retryAt > now) continue;
    if (best < 0 || item.tries < g_queue[static_cast<std::size_t>(best)].tries) best = i;
  }
  if (best < 0) return false;
  RelayItem& chosen = g_queue[static_cast<std::size_t>(best)];
  chosen.busy = true;
  out = chosen;
  return true;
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
  if (item.tries > kGiveUpAfter) {
    // Given up: the entry and its spool files go; a file already gone is fine.
    std::string name = g_queue[static_cast<std::size_t>(at)].name;
    g_queue.erase(g_queue.begin() + at);
    RemoveSpooledMessage(name);
    return true;
  }
  RelayItem& entry = g_queue[static_cast<std::size_t>(at)];
  entry.tries = item.tries + 1;
  entry.retryAt = item.retryAt;
  entry.busy = false;
  return true;
}

int QueueFlush() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The epoch of the steady clock lies before every "now".
  for (RelayItem& item : g_queue) item.retryAt = {};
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
  return true;
}

std::vector<RelayItem> QueueSnapshot() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_queue;
}

void QueueClear() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_queue.clear();
}

void ScanSpool(ServerContext& server) {
  // Scratch envelopes live only while a message is routed; one left behind
  // is a routing that a crash cut short, and the message's own envelope is
  // still there for it to be routed again.
  for (const std::string& name : platform::ListFiles(kSpoolFolder, "*.tmp")) {
    if (!name.empty() && name[0] != '.') platform::RemoveFile(SpoolPath(name));
  }
  for (const std::string& base : SpooledBaseNames()) {
    std::int32_t count = 1;
    if (!ReadHeaderCount(base, count)) continue;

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
