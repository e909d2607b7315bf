/*
 * Each handler takes at most 1024 bytes off its socket and drops them unanswered.
 */
#include "core/server_dlg.h"
#include "net/handlers.h"

void ProcessPop3Read(CServerDlg&, CClientSocket* socket, int) {
  char buf[1024];
  socket->Receive(buf, sizeof buf);
}

void ProcessWebMailRead(CServerDlg&, CClientSocket* socket, int) {
  char buf[1024];
  socket->Receive(buf, sizeof buf);
}
