// What a service may ask of the server. The subsystems (reception, mailbox,
// relay, console, gateway) know the server only through this interface; the
// application object implements it and wires the subsystems together, so no
// subsystem reaches into another one's internals.
//
// Unless a method says otherwise it is called on the window thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/account_tables.h"
#include "core/connection.h"
#include "core/login_throttle.h"
#include "core/user_file.h"

namespace platform {
class TlsCredentials;
}

// A message of the spool queued for the relay.
struct RelayItem {
  std::string name;        // base name: mail/<name>.mhd and mail/<name>.in
  std::int32_t tries = 0;  // pass count, mirrored in line 1 of the header file
  bool busy = false;       // held by a relay worker
  // Not handed out before this time: the back-off after a failed pass. Kept
  // in memory only; entries rebuilt from the spool are due at once.
  std::chrono::steady_clock::time_point retryAt{};
};

// A relay queue entry as the console lists it.
struct RelayQueueView {
  std::string name;
  std::int32_t tries = 0;
  bool busy = false;                    // a relay worker holds it now
  std::time_t nextTry = 0;              // wall clock; 0 when due now
  std::vector<std::string> recipients;  // "<user@host>" still to be delivered
};

enum class RelayGiveUp {
  Started,     // the message is being given up; its sender gets the report
  NotQueued,   // no queue entry of that name
  InDelivery,  // a relay worker holds it now; try again after its pass
};

// One gateway recipient of a local account; several entries may share one
// account (fromUser, compared ignoring letter case).
struct MapiForwardEntry {
  std::string fromUser, mapiUser, mapiAddress;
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
  // Number of records in the connection table.
  virtual int ConnectionCount() const = 0;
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
  // The in-memory table, for the console and dialogs that change accounts
  // between two loads.
  virtual UserTable& EditableUsers() = 0;
  // Runs EditUserFile(edit) off the window thread; `then` runs on the window
  // thread afterwards (never within this call) with the result.
  virtual void ChangeUserFile(std::function<bool(UserFileLines&)> edit,
                              std::function<void(UserFileEditResult)> then) = 0;

  // The server's certificate and key for TLS, as last loaded (at start and
  // at SIGHUP); null while TLS is off (none configured, or the first load
  // failed). Sessions keep the context they started with.
  virtual std::shared_ptr<platform::TlsCredentials> Tls() const = 0;

  // Whether `password` matches a stored hash (PasswordMatches in
  // core/password_hash.h), worked out off the window thread: a strong hash
  // costs tens of milliseconds on purpose, and a burst of logins must not
  // hold up every other connection. `then` runs on the window thread
  // afterwards, never within this call.
  virtual void CheckPassword(std::string storedHash, std::string password, std::function<void(bool matches)> then) = 0;
  // The stored form of a new password (MakePasswordHash), made off the
  // window thread as CheckPassword is; `then` runs on the window thread
  // afterwards, never within this call.
  virtual void HashNewPassword(std::string password, std::function<void(std::string storedHash)> then) = 0;

  // Failed logins per peer address, shared by every service that checks
  // passwords.
  virtual LoginThrottle& Logins() = 0;

  // Messages marked by POP3 DELE, carried out at the owner's QUIT only.
  virtual void MarkForDeletion(const std::string& path, const CClientSocket* owner) = 0;
  // The owner's marked paths, removed from the list.
  virtual std::vector<std::string> TakeDeleteMarks(const CClientSocket* owner) = 0;
  // Drops the owner's marks without deleting anything.
  virtual void DiscardDeleteMarks(const CClientSocket* owner) = 0;

  // The gateway: its recipients of local accounts (mapifwd.ctl, read at
  // every account reload), and the hand-off of a complete queue file
  // cmcqueue/<data file name>, which returns at once: the gateway's own
  // thread forwards it.
  virtual const MapiForwardTable& MapiForward() const = 0;
  virtual void ForwardToMapi(const std::string& dataFileName) = 0;

  // Any thread: makes every file written before the call durable (contents,
  // names and folders) without waiting: the flush is shared with whatever else is
  // handed in meanwhile, and `then` runs on the window thread afterwards,
  // never within this call, with false when the disk refused. `paths` are
  // the files the caller relies on.
  virtual void CommitWrites(std::vector<std::string> paths, std::function<void(bool durable)> then) = 0;

  // Any thread: the file work of received mail, off the window thread (the
  // I/O stage). `work` runs on an I/O thread after every piece handed in
  // earlier with the same `lane` (a connection, a message); `then`, when
  // given, runs on the window thread afterwards, in the lane's order and
  // never within this call. Work touches files only: never the connection
  // or account tables, which belong to the window thread.
  virtual void RunFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) = 0;
  // The same for file work no client waits for (the spool's removal after
  // routing): it yields to the other work of the stage.
  virtual void RunBackgroundFileWork(std::uint64_t lane, std::function<void()> work, std::function<void()> then) = 0;

  // Queues a spooled message for the relay workers.
  virtual void QueueForRelay(const RelayItem& item) = 0;
  // The relay queue in queue order, with each entry's remaining recipients.
  virtual std::vector<RelayQueueView> RelayQueue() = 0;
  // Makes every queued message due at once; returns how many are queued.
  virtual int FlushRelayQueue() = 0;
  // Gives the queued message up as the relay does when its time runs out:
  // every remaining recipient is reported to the sender and the spool files
  // go. The work runs off the window thread.
  virtual RelayGiveUp GiveUpRelayMessage(const std::string& name) = 0;
  // Routes the spooled message with base name `base` to its recipients;
  // false, and nothing done, while reception or routing holds it already.
  virtual bool RouteNewMail(const std::string& base) = 0;
  // Any thread: a message of the server's own (a delivery report) enters
  // the spool and is routed like received mail, on the window thread later.
  // `sender` and `recipient` are envelope paths ("<>", "<user@host>");
  // `message` is the text, header and body, lines ending LF or CR LF.
  virtual void SubmitMessage(const std::string& sender, const std::string& recipient, const std::string& message) = 0;

  // Ends the server as SIGTERM does, once the current event is handled.
  virtual void StopServer() = 0;

 protected:
  ~ServerContext() = default;
};
