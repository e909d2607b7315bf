#include "net/dispatch.h"

#include <sys/socket.h>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "console/telnet_session.h"
#include "core/version.h"
#include "mailbox/pop3_session.h"
#include "mailbox/webmail.h"
#include "net/daytime.h"
#include "platform/winsock_errors.h"
#include "reception/smtp_session.h"

namespace {
// Accept order when one notification finds connections on several ports.
constexpr ConnectionKind kAcceptOrder[] = {ConnectionKind::Pop3,    ConnectionKind::Smtp,
                                           ConnectionKind::Telnet,  ConnectionKind::WebMail,
                                           ConnectionKind::Daytime, ConnectionKind::Submission};
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// The system's maximum (the kernel caps it at net.core.somaxconn). A backlog
// of 5 drops the handshakes of a burst of new clients, each of which then
// waits a second for its retransmission; no client sees any other difference.
constexpr int kListenBacklog = SOMAXCONN;
}  // namespace

ConnectionDispatch::ConnectionDispatch(ServerContext& server, std::function<void()> listChanged)
    : server_(server), listChanged_(std::move(listChanged)) {}

bool ConnectionDispatch::OpenListener(ConnectionKind kind, int port, bool implicitTls) {
  Listener& listener = listeners_[ListenerSlot(kind, implicitTls)];
  // Telnet and WebMail report nothing about their listeners.
  bool logged = kind != ConnectionKind::Telnet && kind != ConnectionKind::WebMail;
  listener.socket = std::make_shared<CListeningSocket>(this);
  listener.opened = false;
  char text[96];
  const char* name = KindName(kind);
  std::string tlsName;
  if (implicitTls) name = (tlsName = std::string(name) + " over TLS").c_str();
  if (port >= 0 && listener.socket->Create(static_cast<unsigned>(port), listenIpv6_) && listener.socket->Listen(kListenBacklog)) {
    if (logged) {
      std::snprintf(text, sizeof text, "Port %i (%s) ready", port, name);
      server_.LogMessage(text);
    }
    listener.opened = true;
  } else if (logged) {
    std::snprintf(text, sizeof text, "Error setting port %i (%s)", port, name);
    server_.LogMessage(text);
  }
  return listener.opened;
}

int ConnectionDispatch::FindConnection(const CClientSocket* socket) const {
  auto it = positions_.find(socket);
  return it == positions_.end() ? -1 : static_cast<int>(it->second);
}

void ConnectionDispatch::AcceptPendingConnection(const CListeningSocket* notified) {
  auto socket = std::make_shared<CClientSocket>(this);
  bool accepted = false;
  bool exhausted = false;
  bool tls = false;
  ConnectionKind kind = ConnectionKind::Pop3;
  // The listener whose notification this is goes first. In the fixed order
  // alone, a port that always has a connection waiting (POP3 comes first)
  // takes every accept, and no client of a later port is ever served.
  for (int pass = 0; pass < 2 && !accepted; ++pass) {
    for (int slot = 0; slot < 2 * kKinds && !accepted; ++slot) {
      ConnectionKind candidate = kAcceptOrder[slot % kKinds];
      bool implicitTls = slot >= kKinds;
      Listener& listener = listeners_[ListenerSlot(candidate, implicitTls)];
      if (!listener.opened || (listener.socket.get() == notified) != (pass == 0)) continue;
      if (listener.socket->Accept(socket)) {
        accepted = true;
        kind = candidate;
        tls = implicitTls;
        break;
      }
      if (platform::IsDescriptorExhaustion(platform::WSAGetLastError())) exhausted = true;
    }
  }
  if (!accepted) {
    // Out of descriptors the connection stays queued and the listener stays
    // ready: wait instead of spinning until descriptors are free again.
    if (exhausted) PauseAccepting();
    return;
  }
  exhaustionLogged_ = false;
  // Without credentials (none loaded) the handshake cannot be offered; the
  // connection is closed at once rather than served in clear on a TLS port.
  if (tls && !socket->StartTls(server_.Tls())) {
    socket->Close();
    return;
  }

  std::string address;
  unsigned port = 0;
  socket->GetPeerName(address, port);

  ConnectionRecord record;
  record.socket = socket;
  record.peerAddress = address;
  record.kind = kind;
  positions_[socket.get()] = connections_.size();
  connections_.push_back(std::move(record));

  char line[96];
  std::snprintf(line, sizeof line, "IP %s on port %u (%s)", address.c_str(), port, KindName(kind));
  connectionList_.push_back(line);
  if (listChanged_) listChanged_();
  server_.LogMessage(line);

  if (kind == ConnectionKind::Daytime) {
    AnswerDaytime(socket.get(), address);
  } else {
    SendGreeting(connections_.back());
  }
}

void ConnectionDispatch::PauseAccepting() {
  if (acceptPaused_) return;
  acceptPaused_ = true;
  if (!exhaustionLogged_) {
    exhaustionLogged_ = true;  // once per shortage, not at every retry
    server_.LogMessage("Out of file descriptors: accepting paused");
  }
  for (Listener& listener : listeners_) {
    if (listener.opened) listener.socket->PauseAccept(true);
  }
  QTimer::singleShot(kAcceptBackoff, [this] {
    acceptPaused_ = false;
    for (Listener& listener : listeners_) {
      if (listener.opened) listener.socket->PauseAccept(false);
    }
  });
}

void ConnectionDispatch::SendGreeting(ConnectionRecord& record) {
  char text[128];
  switch (record.kind) {
    case ConnectionKind::Pop3:
      std::snprintf(text, sizeof text, "+OK POP3 on Larkpost [%s] . %s\r\n", kVersionText, "");
      break;
    case ConnectionKind::Smtp:
    case ConnectionKind::Submission:
      std::snprintf(text, sizeof text, "220 SMTP on Larkpost [%s] .\r\n", kVersionText);
      break;
    case ConnectionKind::Telnet:
      std::snprintf(text, sizeof text, "%sLarkpost [%s] Telnet Server ready.\r\nlogin:", kTelnetOptionOffer,
                    kVersionText);
      break;
    default: return;  // WebMail: the browser speaks first
  }
  record.socket->SendText(text);
}

void ConnectionDispatch::AnswerDaytime(CClientSocket* socket, const std::string& peer) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  socket->SendText(FormatDaytime(local));
  socket->ShutdownSend();
  socket->Close();
  server_.LogMessage("Connection closed for " + peer);
  for (int i = FindConnection(socket); i >= 0; i = FindConnection(socket)) RemoveConnection(i);
}

void ConnectionDispatch::ProcessPendingRead(CClientSocket* socket) {
  // A socket has one record; found by its position, not by a walk.
  int index = FindConnection(socket);
  if (index < 0) return;
  switch (connections_[static_cast<std::size_t>(index)].kind) {
    case ConnectionKind::Pop3: ProcessPop3Read(server_, socket, index); break;
    case ConnectionKind::Smtp:
    case ConnectionKind::Submission: ProcessSmtpRead(server_, socket, index); break;
    case ConnectionKind::Telnet: ProcessTelnetRead(server_, socket, index); break;
    case ConnectionKind::WebMail: ProcessWebMailRead(server_, socket, index); break;
    default: server_.LogMessage("ProcessPendingRead, unhandled typ\r\n"); break;
  }
}

void ConnectionDispatch::CloseConnection(CClientSocket* socket, int index) {
  socket->ShutdownSend();
  socket->Close();
  server_.LogMessage("Connection closed for " + connections_[static_cast<std::size_t>(index)].peerAddress);
  RemoveConnection(index);
}

void ConnectionDispatch::RemoveConnection(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= connections_.size()) return;
  positions_.erase(connections_[static_cast<std::size_t>(index)].socket.get());
  connections_.erase(connections_.begin() + index);
  connectionList_.erase(connectionList_.begin() + index);
  // The records after it moved down by one (the erase moved them anyway).
  for (std::size_t i = static_cast<std::size_t>(index); i < connections_.size(); ++i) {
    positions_[connections_[i].socket.get()] = i;
  }
  if (listChanged_) listChanged_();
}

void ConnectionDispatch::OnPeerClose(CClientSocket* socket) {
  int index = FindConnection(socket);
  if (index < 0) return;
  std::shared_ptr<CClientSocket> keep = connections_[static_cast<std::size_t>(index)].socket;
  ConnectionRecord& record = connections_[static_cast<std::size_t>(index)];
  std::string text = "Connection closed for " + record.peerAddress;
  if (record.kind == ConnectionKind::Pop3) server_.DiscardDeleteMarks(socket);
  // A handshake that failed, or a session that was up and ended in error.
  if (std::string why = keep->TlsFailure(); !why.empty()) {
    server_.LogMessage((keep->TlsVersion().empty() ? "TLS failed for " : "TLS ended in error for ") +
                       record.peerAddress + ": " + why);
  }
  server_.LogMessage(text);
  RemoveConnection(index);
  keep->ShutdownSend();
  keep->Close();
}

void ConnectionDispatch::OnFetchDone(const std::shared_ptr<CClientSocket>& socket) {
  int index = FindConnection(socket.get());
  if (index >= 0) CloseConnection(socket.get(), index);
}
