// The console's log display: while it runs, every log text goes to the
// console connection as it arrives, each on its own line. The log writer
// only appends to a bounded buffer; the window thread sends from it, and
// what a slow client cannot take in time is dropped with a note, so the
// display never slows the server or the other connections.
#pragma once

#include <cstddef>
#include <memory>

#include "core/server_context.h"

// Most text a display holds for its connection, waiting or unsent.
inline constexpr std::size_t kLogTapBacklog = 64 * 1024;

// Window thread. Starts the display for the connection of `socket`; it runs
// while that connection is open and in the log display state.
void StartLogTap(ServerContext& server, const std::shared_ptr<CClientSocket>& socket);
// Window thread. Ends the connection's display, if it has one.
void StopLogTap(const CClientSocket* socket);
