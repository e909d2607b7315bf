#include "console/telnet_session.h"

void ProcessTelnetRead(ServerContext&, CClientSocket* socket, int) {
  char buf[1024];
  socket->Receive(buf, sizeof buf);
}
