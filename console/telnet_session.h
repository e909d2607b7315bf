// The Telnet console's handler of received data.
// It may end the connection, after which the index no longer names it.
#pragma once

#include "core/server_context.h"

// Sent just before the console's greeting: IAC WILL ECHO, IAC WILL
// SUPPRESS-GO-AHEAD (RFC 857, RFC 858). A client that agrees stops echoing
// locally and sends each key as it is typed, so the server's echo,
// Backspace and the unechoed password behave as meant; without it every
// standard client echoes the password itself. The client's answers begin
// with IAC, and such reads are ignored.
inline constexpr char kTelnetOptionOffer[] = "\xff\xfb\x01\xff\xfb\x03";

void ProcessTelnetRead(ServerContext& server, CClientSocket* socket, int index);
