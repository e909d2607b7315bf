// The ten relay workers that deliver spooled mail to other hosts, and the
// thread that gives a queued message up on the administrator's word.
#pragma once

#include <string>

#include "core/server_context.h"

// Starts the workers (after ScanSpool); they run until StopRelayWorkers or
// the end of the process.
void StartRelayWorkers(ServerContext& server);
// Wakes the idle workers and ends them; a worker in a pass ends after it
// (or with the process). No worker starts another pass.
void StopRelayWorkers();

// Holds the named queue entry and, on Started, gives it up on a thread of
// its own (the pass syncs files); NotQueued or InDelivery change nothing.
RelayGiveUp StartGiveUp(ServerContext& server, const std::string& name);
