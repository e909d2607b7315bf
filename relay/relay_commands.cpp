// The console's view of the relay queue and the give-up pass.
#include "relay/relay_commands.h"

#include "core/spool.h"
#include "platform/paths.h"
#include "relay/relay_queue.h"

std::vector<RelayQueueView> RelayQueueViews(std::chrono::steady_clock::time_point steadyNow, std::time_t wallNow) {
  std::vector<RelayQueueView> views;
  // The lock is held only for the copy: the header files are read after.
  for (const RelayItem& item : QueueSnapshot()) {
    RelayQueueView view{item.name, item.tries, item.busy, 0, ReadRecipientAddresses(item.name)};
    if (item.retryAt > steadyNow) {
      // Rounded up, so a listed time is never before the entry is due.
      auto wait = std::chrono::ceil<std::chrono::seconds>(item.retryAt - steadyNow);
      view.nextTry = wallNow + static_cast<std::time_t>(wait.count());
    }
    views.push_back(std::move(view));
  }
  return views;
}

namespace {

// A pass in which no conversation is held: every recipient meets `refusal`.
bool RefusingPass(ServerContext& server, const RelayItem& item, const PassSettings& settings,
                  const DeliveryResult& refusal) {
  const DeliverFunction refuse = [&refusal](const DeliveryJob&) { return refusal; };
  return RunRelayPass(server, item, refuse, settings).finished;
}

}  // namespace

void GiveUpHeldMessage(ServerContext& server, const RelayItem& item, const PassSettings& settings) {
  if (!platform::FileExists(HeaderPath(item.name))) {
    // Nothing left to report: without the envelope there are no recipients
    // and no sender.
    RemoveSpooledMessage(item.name);
    QueueRemove(item.name);
    server.LogMessage("Relay " + item.name + ": mail header file gone; removed from the queue");
    return;
  }
  // No conversation at all: each recipient is refused here, with the reason
  // the report and the log give.
  if (RefusingPass(server, item, settings, {DeliveryOutcome::Permanent, "", kDeletedByAdministrator})) {
    QueueRemove(item.name);
  } else {
    // The pass logged why; the workers take the message up again as it was.
    QueueRelease(item.name);
  }
}

void GiveUpSpentMessage(ServerContext& server, const RelayItem& item, const PassSettings& settings) {
  // Temporary in a pass whose count is spent: each recipient is given up as
  // expired, and the sender learns of it.
  if (platform::FileExists(HeaderPath(item.name)) &&
      RefusingPass(server, item, settings, {DeliveryOutcome::Temporary, "", kPassesSpentInSpool, "", "4.3.0"})) {
    QueueRemove(item.name);
    return;
  }
  // Nobody to tell: the files are kept where the administrator looks.
  const std::string given = "Relay " + item.name + ": given up, no success in 1000 passes and no report possible; ";
  const std::string where = std::string("mail\\") + kFailedFolder + "\\";
  if (MoveToFailedFolder(item.name)) {
    server.LogMessage(given + "its files moved to " + where);
    QueueRemove(item.name);
    return;
  }
  // The envelope stays in the spool, and with it the entry: the move is
  // tried again after the next pass.
  server.LogMessage(given + "its files could not be moved to " + where + "; tried again later");
  QueueBumpTries(item);
}

void SettlePass(ServerContext& server, RelayItem item, const PassOutcome& outcome, const PassSettings& settings,
                std::chrono::steady_clock::time_point taken) {
  if (outcome.finished) {
    QueueRemove(item.name);
    return;
  }
  // From the end of the pass: after a long time-out a retry counted from
  // its start would be due at once. A message only waiting for a free
  // connection is not taken again before then either, so no worker spins
  // on it; meanwhile the workers take the next due mail.
  item.retryAt = std::chrono::steady_clock::now() + outcome.retryAfter;
  if (!outcome.waitingFor.empty()) {
    QueueRetryLater(item, outcome.waitingFor, taken);
  } else if (PassesSpent(item.tries)) {
    // A last pass that judged its recipients finishes the message; this
    // one could not get that far, and is never retried.
    GiveUpSpentMessage(server, item, settings);
  } else {
    QueueBumpTries(item);
  }
}
