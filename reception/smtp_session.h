// The SMTP service's handler of received data: one read, the reply, the record updated.
// It may end the connection, after which the index no longer names it.
#pragma once

#include "core/server_context.h"

void ProcessSmtpRead(ServerContext& server, CClientSocket* socket, int index);
