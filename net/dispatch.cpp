// Connection layer: accepting, dispatching received data by kind, and the
// three ways a connection ends (the server closes it, a transfer ends it, the
// peer closes it). Runs on the window thread only.
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/server_dlg.h"
#include "net/daytime.h"
#include "net/handlers.h"
#include "platform/winsock_errors.h"

namespace {
// Accept order when one notification finds connections on several ports.
constexpr ConnectionKind kAcceptOrder[] = {ConnectionKind::Pop3, ConnectionKind::Smtp, ConnectionKind::Telnet,
                                           ConnectionKind::WebMail, ConnectionKind::Daytime};
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
}  // namespace

int CServerDlg::FindConnection(const CClientSocket* socket) const {
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i].socket.get() == socket) return static_cast<int>(i);
  }
  return -1;
}

void CServerDlg::AcceptPendingConnection() {
  auto socket = std::make_shared<CClientSocket>(this);
  bool accepted = false;
  bool exhausted = false;
  ConnectionKind kind = ConnectionKind::Pop3;
  for (ConnectionKind candidate : kAcceptOrder) {
    Listener& listener = listeners_[KindSlot(candidate)];
    if (!listener.opened) continue;
    if (listener.socket->Accept(socket)) {
      accepted = true;
      kind = candidate;
      break;
    }
    if (platform::IsDescriptorExhaustion(platform::WSAGetLastError())) exhausted = true;
  }
  if (!accepted) {
    // Out of descriptors the connection stays queued and the listener stays
    // ready: wait instead of spinning until descriptors are free again.
    if (exhausted) PauseAccepting();
    return;
  }
  exhaustionLogged_ = false;

  std::string address;
  unsigned port = 0;
  socket->GetPeerName(address, port);

  ConnectionRecord record;
  record.socket = socket;
  record.peerAddress = address;
  record.kind = kind;
  connections.push_back(std::move(record));

  char line[96];
  std::snprintf(line, sizeof line, "IP %s on port %u (%s)", address.c_str(), port, KindName(kind));
  connectionList_.push_back(line);
  UpdateBusyIndicator();
  LogMessage(line);

  if (kind == ConnectionKind::Daytime) {
    AnswerDaytime(socket.get(), address);
  } else {
    SendGreeting(connections.back());
  }
}

void CServerDlg::PauseAccepting() {
  if (acceptPaused_) return;
  acceptPaused_ = true;
  if (!exhaustionLogged_) {
    exhaustionLogged_ = true;  // once per shortage, not at every retry
    LogMessage("Out of file descriptors: accepting paused");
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

void CServerDlg::SendGreeting(ConnectionRecord& record) {
  char text[128];
  switch (record.kind) {
    case ConnectionKind::Pop3:
      std::snprintf(text, sizeof text, "+OK POP3 on Larkpost [%s] . %s\r\n", kVersionText, "");
      break;
    case ConnectionKind::Smtp:
      std::snprintf(text, sizeof text, "220 SMTP on Larkpost [%s] .\r\n", kVersionText);
      break;
    case ConnectionKind::Telnet:
      std::snprintf(text, sizeof text, "Larkpost [%s] Telnet Server ready.\r\nlogin:", kVersionText);
      break;
    default:
      return;  // WebMail: the browser speaks first
  }
  record.socket->SendText(text);
}

void CServerDlg::AnswerDaytime(CClientSocket* socket, const std::string& peer) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  socket->SendText(FormatDaytime(local));
  socket->ShutdownSend();
  socket->Close();
  LogMessage("Connection closed for " + peer);
  for (int i = FindConnection(socket); i >= 0; i = FindConnection(socket)) RemoveConnection(i);
}

void CServerDlg::ProcessPendingRead(CClientSocket* socket) {
  // The table may shrink under a handler: read its length afresh each step.
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i].socket.get() != socket) continue;
    int index = static_cast<int>(i);
    switch (connections[i].kind) {
      case ConnectionKind::Pop3: ProcessPop3Read(*this, socket, index); break;
      case ConnectionKind::Smtp: ProcessSmtpRead(*this, socket, index); break;
      case ConnectionKind::Telnet: ProcessTelnetRead(*this, socket, index); break;
      case ConnectionKind::WebMail: ProcessWebMailRead(*this, socket, index); break;
      default: LogMessage("ProcessPendingRead, unhandled typ\r\n"); break;
    }
  }
}

void CServerDlg::CloseConnection(CClientSocket* socket, int index) {
  socket->ShutdownSend();
  socket->Close();
  LogMessage("Connection closed for " + connections[static_cast<std::size_t>(index)].peerAddress);
  RemoveConnection(index);
}

void CServerDlg::RemoveConnection(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= connections.size()) return;
  connections.erase(connections.begin() + index);
  connectionList_.erase(connectionList_.begin() + index);
  UpdateBusyIndicator();
}

void CServerDlg::OnPeerClose(CClientSocket* socket) {
  int index = FindConnection(socket);
  if (index < 0) return;
  std::shared_ptr<CClientSocket> keep = connections[static_cast<std::size_t>(index)].socket;
  ConnectionRecord& record = connections[static_cast<std::size_t>(index)];
  if (record.dataFileOpen) {
    record.dataFile.Close();
    record.dataFileOpen = 0;
  }
  std::string text = "Connection closed for " + record.peerAddress;
  if (record.kind == ConnectionKind::Pop3) DiscardDeleteMarks(socket);
  LogMessage(text);
  RemoveConnection(index);
  keep->ShutdownSend();
  keep->Close();
}

void CServerDlg::DiscardDeleteMarks(const CClientSocket* owner) {
  std::erase_if(deleteMarks, [owner](const DeleteMark& mark) { return mark.owner == owner; });
}

void CServerDlg::OnFetchDone(const std::shared_ptr<CClientSocket>& socket) {
  int index = FindConnection(socket.get());
  if (index >= 0) CloseConnection(socket.get(), index);
}
