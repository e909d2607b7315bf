// The Telnet console's handler of received data.
// It may end the connection, after which the index no longer names it.
#pragma once

#include "core/server_context.h"

void ProcessTelnetRead(ServerContext& server, CClientSocket* socket, int index);
