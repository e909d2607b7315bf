// What the console does with the relay queue beyond the workers' own use:
// the listing with each message's remaining recipients, and giving a
// message up on the administrator's word.
#pragma once

#include <chrono>
#include <ctime>
#include <vector>

#include "core/server_context.h"
#include "relay/relay_pass.h"

// The reason each recipient of a message given up by hand is reported with.
inline constexpr char kDeletedByAdministrator[] = "deleted from the queue by the administrator";

// The queue in queue order; the steady back-off becomes wall-clock time by
// its distance from `steadyNow`, taken as `wallNow`.
std::vector<RelayQueueView> RelayQueueViews(std::chrono::steady_clock::time_point steadyNow, std::time_t wallNow);

// Runs a pass over the held entry in which every remaining recipient is
// refused for good, so the sender gets the report the relay sends on giving
// up, then removes the entry. A message whose envelope is already gone just
// leaves the queue; one the pass could not read is freed for the workers.
// Blocks on file syncs: never on the window thread.
void GiveUpHeldMessage(ServerContext& server, const RelayItem& item, const PassSettings& settings);

// The reason each recipient of a message whose passes are spent is reported
// with: those passes could not even handle its files.
inline constexpr char kPassesSpentInSpool[] = "the message could not be handled in the spool";

// For a held entry whose passes are spent (PassesSpent) and whose last pass
// ended before any recipient was judged: one more pass gives every
// recipient up and reports them to the sender, as a last pass does. When
// that pass cannot read the message either, its files are moved to
// mail/failed/ for the administrator; when they cannot be moved, the entry
// goes back to the queue (QueueBumpTries) to try again. A log line each
// time. Blocks on file syncs: never on the window thread.
void GiveUpSpentMessage(ServerContext& server, const RelayItem& item, const PassSettings& settings);

// Ends a worker's pass over the held `item` in the queue as its outcome
// says: removed, waiting for a connection, given up once its passes are
// spent, or due again after its back-off.
void SettlePass(ServerContext& server, RelayItem item, const PassOutcome& outcome, const PassSettings& settings,
                std::chrono::steady_clock::time_point taken);
