// One relay pass over a spooled message: its recipients go out together,
// one transaction for those at one exchanger, each judged on its own; the
// failed ones that may still succeed are written back into
// the mail header file, those refused for good or out of time are reported
// to the sender.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "relay/message_signing.h"
#include "relay/retry_schedule.h"
#include "relay/smtp_client.h"

// Hands one message to its recipients; the real one is DeliverRemote.
using DeliverFunction = std::function<DeliveryResult(const DeliveryJob&)>;

struct PassSettings {
  std::string heloName;   // our name, for HELO and the report
  int giveUpHours = 120;  // "RelayGiveUpHours"
  std::time_t now = 0;    // wall clock at the start: the message's age, the report
  // Wall clock when read: "next try at" counts from the end of the
  // conversation that deferred, as the retry counts from the end of the pass.
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };
  RetryInterval interval = DefaultRetryInterval;
  // With a key, the message is signed before its first pass (when its From
  // is at a served host) and that signature goes out at every pass.
  std::optional<SigningSetup> signing{};
};

struct PassOutcome {
  bool finished = false;               // no recipient left: QueueRemove, else QueueBumpTries
  std::chrono::seconds retryAfter{0};  // the wait before the message is due again
  // When the recipients left only wait for a free connection: their
  // exchangers ("address:port"). Then QueueRetryLater, no try counted (nor
  // in the mail header file).
  std::vector<std::string> waitingFor{};
};

// Runs the pass over the message the worker holds. A mail header file or
// scratch file that cannot be opened keeps the message for another pass.
PassOutcome RunRelayPass(ServerContext& server, const RelayItem& item, const DeliverFunction& deliver,
                         const PassSettings& settings);

// The reverse path of a sender line ("MAIL FROM:<a@b> SIZE=9" -> "<a@b>",
// "<>" kept), or "" when the line holds none.
std::string SenderPath(const std::string& senderLine);

// The addresses still to be delivered of a spooled message, as the next pass
// would take them from mail/<name>.mhd; empty when the file cannot be read.
std::vector<std::string> ReadRecipientAddresses(const std::string& name);
