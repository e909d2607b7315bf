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
  const DeliverFunction refuse = [](const DeliveryJob&) {
    return DeliveryResult{DeliveryOutcome::Permanent, "", kDeletedByAdministrator};
  };
  if (RunRelayPass(server, item, refuse, settings).finished) {
    QueueRemove(item.name);
  } else {
    // The pass logged why; the workers take the message up again as it was.
    QueueRelease(item.name);
  }
}
