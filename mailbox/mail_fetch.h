// Transfers of stored messages to clients on worker threads.
#pragma once

// Sets the count of running transfers to 0 (at startup).
void ResetMailFetchCount();
