// The WebMail service's handler of received data: one request per connection.
// It may end the connection, after which the index no longer names it.
#pragma once

#include "core/server_context.h"

void ProcessWebMailRead(ServerContext& server, CClientSocket* socket, int index);
