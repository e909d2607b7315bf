#include "relay/connection_pool.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
  std::mutex mutex;
  std::condition_variable freed;
  std::map<std::string, int> open;
};

Counts& TheCounts() {
  static Counts counts;
  return counts;
}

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

void QuitAll(std::vector<std::unique_ptr<PooledConnection>> connections) {
  for (auto& connection : connections) connection->Quit();
}

// Never joined, like the workers: it only closes idle connections.
[[noreturn]] void Janitor() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Clock::time_point now = Clock::now();
    QuitAll(TakeOut([now](const Idle& idle) { return idle.closeAt <= now; }));
  }
}

}  // namespace

DestinationSlot& DestinationSlot::operator=(DestinationSlot&& other) noexcept {
  if (this != &other) {
    DestinationSlot gone(std::move(*this));
    destination_ = std::move(other.destination_);
    other.destination_.clear();
  }
  return *this;
}

DestinationSlot::~DestinationSlot() {
  if (destination_.empty()) return;
  Counts& counts = TheCounts();
  {
    std::lock_guard<std::mutex> lock(counts.mutex);
    if (--counts.open[destination_] == 0) counts.open.erase(destination_);
  }
  counts.freed.notify_all();
}

std::optional<DestinationSlot> AcquireDestinationSlot(const std::string& destination, int limit,
                                                      std::chrono::milliseconds wait) {
  Counts& counts = TheCounts();
  std::unique_lock<std::mutex> lock(counts.mutex);
  const bool free = counts.freed.wait_for(lock, wait, [&] {
    auto it = counts.open.find(destination);
    return it == counts.open.end() || it->second < limit;
  });
  if (!free) return std::nullopt;
  ++counts.open[destination];
  return DestinationSlot(destination);
}

int OpenConnectionsTo(const std::string& destination) {
  Counts& counts = TheCounts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  auto it = counts.open.find(destination);
  return it == counts.open.end() ? 0 : it->second;
}

std::unique_ptr<PooledConnection> TakeIdleConnection(const std::string& key) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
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
  std::call_once(pool.janitor, [] { std::thread(Janitor).detach(); });
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.idle.push_back({key, std::move(connection), Clock::now() + idle});
}

void CloseIdleConnections() {
  QuitAll(TakeOut([](const Idle&) { return true; }));
}
