/*
 * Passes accept notifications on, naming this listener so it is tried first.
 */
#include "net/listening_socket.h"

#include "net/dispatch.h"

void CListeningSocket::OnAccept(int error) {
  CAsyncSocket::OnAccept(error);
  owner_->AcceptPendingConnection(this);
}
