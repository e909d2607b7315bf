// The ten relay workers that deliver spooled mail to other hosts.
#pragma once

#include "core/server_context.h"

// Starts the workers (after ScanSpool); they run until the process ends.
void StartRelayWorkers(ServerContext& server);
