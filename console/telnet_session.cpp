#include "core/server_dlg.h"
#include "net/handlers.h"

void ProcessTelnetRead(CServerDlg&, CClientSocket* socket, int) {
  char buf[1024];
  socket->Receive(buf, sizeof buf);
}
