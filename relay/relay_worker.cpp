#include "relay/relay_worker.h"

void StartRelayWorkers(ServerContext&) {}
