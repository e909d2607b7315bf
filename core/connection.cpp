/*
 * Names the connection kinds and hands each socket's receive and close notifications to its owner,
 * after the base class has handled them.
 */
#include "core/connection.h"

const char* KindName(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::Pop3: return "Pop3";
    case ConnectionKind::Smtp: return "Smtp";
    case ConnectionKind::Telnet: return "Telnet";
    case ConnectionKind::WebMail: return "WebMail";
    case ConnectionKind::Daytime: return "Daytime";
    case ConnectionKind::Submission: return "Submission";
  }
  // Reached by a value outside the enumeration, such as 0.
  return "?";
}

void CClientSocket::OnReceive(int error) {
  CAsyncSocket::OnReceive(error);
  owner_->ProcessPendingRead(this);
}

void CClientSocket::OnClose(int error) {
  CAsyncSocket::OnClose(error);
  owner_->OnPeerClose(this);
}
