// Open relay connections shared by the workers: a count of the connections
// to each exchanger (bounded, so that a burst to one receiver does not trip
// its rate limits and one slow receiver cannot hold every worker), and the
// idle connections kept for the next message to the same exchanger, closed
// after a few seconds unused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// A connection that can wait in the pool; Quit ends it politely.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  virtual void Quit() = 0;
};

// One counted connection to a destination ("address:port"), given back
// when the slot is destroyed.
class DestinationSlot {
 public:
  DestinationSlot() = default;
  explicit DestinationSlot(std::string destination) : destination_(std::move(destination)) {}
  DestinationSlot(DestinationSlot&& other) noexcept : destination_(std::move(other.destination_)) {
    other.destination_.clear();
  }
  DestinationSlot& operator=(DestinationSlot&& other) noexcept;
  DestinationSlot(const DestinationSlot&) = delete;
  DestinationSlot& operator=(const DestinationSlot&) = delete;
  ~DestinationSlot();

 private:
  std::string destination_;
};

// A slot when fewer than `limit` connections to `destination` are open,
// waiting up to `wait` for one to close; nothing when none frees in time.
std::optional<DestinationSlot> AcquireDestinationSlot(const std::string& destination, int limit,
                                                      std::chrono::milliseconds wait);
// The number of open connections to `destination` (for tests).
int OpenConnectionsTo(const std::string& destination);

// An idle connection kept under `key`, or nullptr.
std::unique_ptr<PooledConnection> TakeIdleConnection(const std::string& key);
// Keeps `connection` for the next message with the same key; one left
// unused for `idle` is quit and closed.
void KeepIdleConnection(const std::string& key, std::unique_ptr<PooledConnection> connection,
                        std::chrono::milliseconds idle);
// Quits and closes every idle connection now.
void CloseIdleConnections();
