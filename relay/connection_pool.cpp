/*
 * Keeps two process-wide tables, each under its own mutex: the connection count and limit of each
 * destination, and the idle connections by key. AcquireDestinationSlot counts a connection and
 * hands out a slot; Completed and Troubled move the limit, and the slot's destructor gives the
 * count back and then calls the capacity hook. Idle connections go in through KeepIdleConnection
 * and leave through TakeIdleConnection, CloseIdleConnections or the janitor thread. Hooks and Quit
 * calls run with neither mutex held, so they may be slow or call back in here.
 */
#include "relay/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What is known of one destination: its open connections, how many it may
// have now, and when it was last used, so that one unused for long is
// forgotten and starts again from the bottom.
struct DestinationState {
  int open = 0;
  int limit = kStartingConnections;
  Clock::time_point used{};
};

constexpr auto kForgetAfter = std::chrono::minutes(10);

struct Counts {
  std::mutex mutex;
  std::map<std::string, DestinationState> destinations;
};

Counts& TheCounts() {
  static Counts counts;
  return counts;
}

// Under the lock: the entry of `destination`, created at the start, after
// the entries of destinations long unused are dropped.
DestinationState& Entry(Counts& counts, const std::string& destination) {
  const Clock::time_point now = Clock::now();
  // An entry with open connections is never dropped, however old, or their slots would later count
  // down from zero. The destination asked for can itself be dropped here, and then starts again
  // with the default limit.
  std::erase_if(counts.destinations,
                [now](const auto& entry) { return entry.second.open == 0 && now - entry.second.used > kForgetAfter; });
  DestinationState& entry = counts.destinations[destination];
  entry.used = now;
  return entry;
}

// The stored limit may be above a caller's ceiling: a limit of 5 under a ceiling of 3 allows 3.
int LimitUnder(const DestinationState& entry, int ceiling) { return std::min(entry.limit, ceiling); }

struct Idle {
  std::string key;
  std::unique_ptr<PooledConnection> connection;
  Clock::time_point closeAt;
};

struct Pool {
  std::mutex mutex;
  std::vector<Idle> idle;
  std::once_flag janitor;
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

// Takes out the idle connections that `pick` chooses; they are quit
// outside the lock, since a QUIT waits for its reply.
template <typename Pick>
std::vector<std::unique_ptr<PooledConnection>> TakeOut(Pick pick) {
  // `pick` runs under the pool's mutex, so it must not call the pool's functions.
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<PooledConnection>> out;
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (auto it = pool.idle.begin(); it != pool.idle.end();) {
    if (pick(*it)) {
      out.push_back(std::move(it->connection));
      it = pool.idle.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Taken by value, so the connections are destroyed on return, after each has been quit.
void QuitAll(std::vector<std::unique_ptr<PooledConnection>> connections) {
  for (auto& connection : connections) connection->Quit();
}

// Never joined, like the workers: it only closes idle connections.
[[noreturn]] void Janitor() {
  for (;;) {
    // A connection may outstay its time by about one such pause, and longer when the QUITs of a
    // round are slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Clock::time_point now = Clock::now();
    QuitAll(TakeOut([now](const Idle& idle) { return idle.closeAt <= now; }));
  }
}

}  // namespace

DestinationSlot& DestinationSlot::operator=(DestinationSlot&& other) noexcept {
  if (this != &other) {
    // The old slot moves into `gone`, whose destructor gives its connection back at the end of
    // this block, once the new one is in place.
    DestinationSlot gone(std::move(*this));
    destination_ = std::move(other.destination_);
    ceiling_ = other.ceiling_;
    // A string moved from may keep its text; left so, the same connection would be given back
    // twice.
    other.destination_.clear();
  }
  return *this;
}

namespace {

std::atomic<CapacityHook> g_capacityHook{nullptr};

// Changes the entry of `destination` under the lock.
template <typename Change>
void Update(const std::string& destination, Change change) {
  if (destination.empty()) return;  // a slot moved from
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  change(Entry(counts, destination));
}

}  // namespace

DestinationSlot::~DestinationSlot() {
  Update(destination_, [](DestinationState& entry) { --entry.open; });
  // Update has released the mutex by now, so the hook may ask for a slot at once without a
  // deadlock.
  if (!destination_.empty()) OfferCapacity(destination_);
}

void DestinationSlot::Completed() {
  Update(destination_, [this](DestinationState& entry) {
    // With a ceiling of 4 the limit goes 2, 3, 4 and stays. With a ceiling of 1 it may stand at 2,
    // but LimitUnder still allows only 1.
    entry.limit = std::min(entry.limit + 1, std::max(ceiling_, kStartingConnections));
  });
  OfferCapacity(destination_);
}

void DestinationSlot::Troubled() {
  // Connections already open are left alone, so more may be open than the limit allows; new ones
  // are refused until the count falls below it.
  Update(destination_, [](DestinationState& entry) { entry.limit = kStartingConnections; });
}

std::optional<DestinationSlot> AcquireDestinationSlot(const std::string& destination, int ceiling) {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  DestinationState& entry = Entry(counts, destination);
  if (entry.open >= LimitUnder(entry, ceiling)) return std::nullopt;
  ++entry.open;
  // The temporary slot is destroyed while the mutex is still held. Its destination was emptied by
  // the move into the optional, so its destructor returns before it would lock again.
  return DestinationSlot(destination, ceiling);
}

int OpenConnectionsTo(const std::string& destination) {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  // A lookup by find adds no entry and does not renew the time of last use.
  auto it = counts.destinations.find(destination);
  return it == counts.destinations.end() ? 0 : it->second.open;
}

void SetCapacityHook(CapacityHook hook) { g_capacityHook = hook; }

void OfferCapacity(const std::string& destination) {
  // The pointer is read once, so a hook changed meanwhile on another thread cannot turn null
  // between the test and the call.
  if (CapacityHook hook = g_capacityHook) hook(destination);
}

int DestinationLimit(const std::string& destination, int ceiling) {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  auto it = counts.destinations.find(destination);
  return it == counts.destinations.end() ? std::min(kStartingConnections, ceiling) : LimitUnder(it->second, ceiling);
}

std::unique_ptr<PooledConnection> TakeIdleConnection(const std::string& key) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // Several connections may share a key; the one kept longest goes first. It leaves the list under
  // the lock, so no two callers get the same one.
  for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
    if (it->key != key) continue;
    std::unique_ptr<PooledConnection> connection = std::move(it->connection);
    pool.idle.erase(it);
    return connection;
  }
  return nullptr;
}

void KeepIdleConnection(const std::string& key, std::unique_ptr<PooledConnection> connection,
                        std::chrono::milliseconds idle) {
  Pool& pool = ThePool();
  // The thread starts with the first connection kept, and only once, however many workers arrive
  // together.
  std::call_once(pool.janitor, [] { std::thread(Janitor).detach(); });
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.idle.push_back({key, std::move(connection), Clock::now() + idle});
}

void CloseIdleConnections() {
  QuitAll(TakeOut([](const Idle&) { return true; }));
}
