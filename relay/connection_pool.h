// Open relay connections shared by the workers: a count of the connections
// to each exchanger, bounded by a limit that starts small and grows with
// each transaction the exchanger completes in good time (so a burst to one
// receiver does not trip its rate limits, and a slow or hostile receiver
// holds two workers, not all of them), and the idle connections kept for
// the next message to the same exchanger, closed after a few seconds unused.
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

// The connections a destination may have open at first, and again after
// a time-out, a cut connection or a slow reply.
constexpr int kStartingConnections = 2;

// One counted connection to a destination ("address:port"), given back
// when the slot is destroyed.
class DestinationSlot {
 public:
  DestinationSlot() = default;
  DestinationSlot(std::string destination, int ceiling) : destination_(std::move(destination)), ceiling_(ceiling) {}
  DestinationSlot(DestinationSlot&& other) noexcept
      : destination_(std::move(other.destination_)), ceiling_(other.ceiling_) {
    other.destination_.clear();
  }
  DestinationSlot& operator=(DestinationSlot&& other) noexcept;
  DestinationSlot(const DestinationSlot&) = delete;
  DestinationSlot& operator=(const DestinationSlot&) = delete;
  ~DestinationSlot();

  // A transaction on this connection completed in good time: the
  // destination may have one connection more, up to the ceiling.
  void Completed();
  // A time-out, a cut connection or a slow reply: back to the start.
  void Troubled();
  const std::string& Destination() const { return destination_; }

 private:
  std::string destination_;
  int ceiling_ = 0;
};

// A slot when fewer connections to `destination` are open than it may have
// now (its current limit, at most `ceiling`); nothing at once otherwise.
std::optional<DestinationSlot> AcquireDestinationSlot(const std::string& destination, int ceiling);
// The number of open connections to `destination` (for tests).
int OpenConnectionsTo(const std::string& destination);
// The connections `destination` may have open now, under `ceiling`.
int DestinationLimit(const std::string& destination, int ceiling);

// Called, on whatever thread, each time `destination` may take a message
// it had no room for: a connection to it closed, its limit grew, or one
// went idle. The relay wakes the messages waiting for it; none by default.
using CapacityHook = void (*)(const std::string& destination);
void SetCapacityHook(CapacityHook hook);
// Calls the hook for `destination`.
void OfferCapacity(const std::string& destination);

// An idle connection kept under `key`, or nullptr.
std::unique_ptr<PooledConnection> TakeIdleConnection(const std::string& key);
// Keeps `connection` for the next message with the same key; one left
// unused for `idle` is quit and closed.
void KeepIdleConnection(const std::string& key, std::unique_ptr<PooledConnection> connection,
                        std::chrono::milliseconds idle);
// Quits and closes every idle connection now.
void CloseIdleConnections();
