// What a service may ask of the server. The subsystems (reception, mailbox,
// relay, console, gateway) know the server only through this interface; the
// application object implements it and wires the subsystems together, so no
// subsystem reaches into another one's internals.
//
// Unless a method says otherwise it is called on the window thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/account_tables.h"
#include "core/connection.h"
#include "core/login_throttle.h"

// A message of the spool queued for the relay.
struct RelayItem {
  std::string name;        // base name: mail/<name>.mhd and mail/<name>.in
  std::int32_t tries = 0;  // pass count, mirrored in line 1 of the header file
  bool busy = false;       // held by a relay worker
  // Not handed out before this time: the back-off after a failed pass. Kept
  // in memory only; entries rebuilt from the spool are due at once.
  std::chrono::steady_clock::time_point retryAt{};
};

// The gateway recipients of one local account.
struct MapiForwardEntry {
  std::string localUser, mapiUser, mapiAddress;
};
using MapiForwardTable = std::vector<MapiForwardEntry>;

class ServerContext {
 public:
  // Any thread; never waits for the window thread.
  virtual void LogMessage(const std::string& text) = 0;

  // The connection table. A record's index changes when an earlier record
  // goes, so handlers look their record up afresh after any removal.
  virtual ConnectionRecord& Connection(int index) = 0;
  // Index of the first record holding the socket, or -1.
  virtual int FindConnection(const CClientSocket* socket) const = 0;
  // Shuts down, closes and logs the connection, then removes its record.
  virtual void CloseConnection(CClientSocket* socket, int index) = 0;
  // Removes the record only (the caller closed the socket).
  virtual void RemoveConnection(int index) = 0;
  // Any thread: closes the connection on the window thread once a transfer
  // has ended, and waits until that is done.
  virtual void CloseAfterTransfer(const std::shared_ptr<CClientSocket>& socket) = 0;

  // The account tables as last loaded.
  virtual const UserTable& Users() const = 0;
  virtual const UserRecord* FindUser(const std::string& name) const = 0;
  virtual bool IsServedHost(const std::string& host) const = 0;
  virtual bool UserHasFlag(const std::string& name, char letter) const = 0;

  // Failed logins per peer address, shared by every service that checks
  // passwords.
  virtual LoginThrottle& Logins() = 0;

  // Messages marked by POP3 DELE, carried out at the owner's QUIT only.
  virtual void MarkForDeletion(const std::string& path, const CClientSocket* owner) = 0;
  // The owner's marked paths, removed from the list.
  virtual std::vector<std::string> TakeDeleteMarks(const CClientSocket* owner) = 0;
  // Drops the owner's marks without deleting anything.
  virtual void DiscardDeleteMarks(const CClientSocket* owner) = 0;

  // The gateway: its recipients of local accounts, and the hand-off of a
  // complete queue file cmcqueue/<data file name>.
  virtual const MapiForwardTable& MapiForward() const = 0;
  virtual void ForwardToMapi(const std::string& dataFileName) = 0;

  // Makes every file written before the call durable (contents, names and
  // folders) without waiting: the flush is shared with whatever else is
  // handed in meanwhile, and `then` runs on the window thread afterwards,
  // never within this call, with false when the disk refused. `paths` are
  // the files the caller relies on.
  virtual void CommitWrites(std::vector<std::string> paths, std::function<void(bool durable)> then) = 0;

  // Queues a spooled message for the relay workers.
  virtual void QueueForRelay(const RelayItem& item) = 0;
  // Routes the spooled message with base name `base` to its recipients;
  // false, and nothing done, while reception or routing holds it already.
  virtual bool RouteNewMail(const std::string& base) = 0;
  // Any thread: a message of the server's own (a delivery report) enters
  // the spool and is routed like received mail, on the window thread later.
  // `sender` and `recipient` are envelope paths ("<>", "<user@host>");
  // `message` is the text, header and body, lines ending LF or CR LF.
  virtual void SubmitMessage(const std::string& sender, const std::string& recipient,
                             const std::string& message) = 0;

 protected:
  ~ServerContext() = default;
};
