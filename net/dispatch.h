// The connection layer: the listeners, the connection table and its list
// lines, accepting, dispatching received data to the service of each
// connection, and the three ways a connection ends (the server closes it, a
// transfer ends it, the peer closes it). Window thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/connection.h"
#include "core/server_context.h"
#include "net/listening_socket.h"

class ConnectionDispatch : public ConnectionEvents {
 public:
  // `server` is what the services are handed; `listChanged` runs after every
  // change of the connection list (the busy indicator).
  ConnectionDispatch(ServerContext& server, std::function<void()> listChanged);
  ConnectionDispatch(const ConnectionDispatch&) = delete;
  ConnectionDispatch& operator=(const ConnectionDispatch&) = delete;

  // Opens the service's listener on the port, logging the result for the
  // services that report it. False when it could not be opened. On a port
  // of implicit TLS (RFC 8314) every connection starts with the handshake,
  // with the server's credentials at the time of its acceptance.
  bool OpenListener(ConnectionKind kind, int port, bool implicitTls = false);
  // Whether later listeners take IPv6 clients too (dual stack), or IPv4 only.
  void ListenIpv6(bool on) { listenIpv6_ = on; }
  bool ListenerOpen(ConnectionKind kind, bool implicitTls) const {
    return listeners_[ListenerSlot(kind, implicitTls)].opened;
  }

  // Accepts one connection: from the listener that reported it first, then
  // from the others in the fixed order.
  void AcceptPendingConnection(const CListeningSocket* notified = nullptr);
  void ProcessPendingRead(CClientSocket* socket) override;
  void OnPeerClose(CClientSocket* socket) override;
  void CloseConnection(CClientSocket* socket, int index);
  void RemoveConnection(int index);
  // End of a transfer that closes its connection (a worker waits meanwhile).
  void OnFetchDone(const std::shared_ptr<CClientSocket>& socket);
  int FindConnection(const CClientSocket* socket) const;

  // Records may be changed in place; only this class adds or removes them.
  ConnectionTable& Connections() { return connections_; }
  const ConnectionTable& Connections() const { return connections_; }
  const std::vector<std::string>& ConnectionList() const { return connectionList_; }

 private:
  struct Listener {
    std::shared_ptr<CListeningSocket> socket;
    bool opened = false;
  };
  static constexpr int kKinds = 6;
  // The clear listeners first, then those of implicit TLS.
  static int ListenerSlot(ConnectionKind kind, bool tls) { return static_cast<int>(kind) - 1 + (tls ? kKinds : 0); }
  void SendGreeting(ConnectionRecord& record);
  void AnswerDaytime(CClientSocket* socket, const std::string& peer);
  void PauseAccepting();

  ServerContext& server_;
  std::function<void()> listChanged_;
  std::array<Listener, 2 * kKinds> listeners_;
  ConnectionTable connections_;
  // Each socket's position in the table, so an event finds its record at once.
  std::unordered_map<const CClientSocket*, std::size_t> positions_;
  std::vector<std::string> connectionList_;
  bool acceptPaused_ = false;
  bool exhaustionLogged_ = false;
  bool listenIpv6_ = true;
};
