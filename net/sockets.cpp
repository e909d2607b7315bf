/*
 * Relays socket events to the owner once the base class has run; the error code is not passed
 * along.
 */
#include "net/sockets.h"

#include "core/server_dlg.h"

void CListeningSocket::OnAccept(int error) {
  CAsyncSocket::OnAccept(error);
  owner_->AcceptPendingConnection();
}

void CClientSocket::OnReceive(int error) {
  CAsyncSocket::OnReceive(error);
  owner_->ProcessPendingRead(this);
}

void CClientSocket::OnClose(int error) {
  CAsyncSocket::OnClose(error);
  owner_->OnPeerClose(this);
}
