// Queue files a forward left in cmcqueue/ (a refused logon or send, or a
// file from an earlier run): tried again at the account reloads, further
// apart after each failure, and once older than "RelayGiveUpHours" kept in
// the forwarded account's own mailbox, so no message sits there for ever.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/server_context.h"

// What the gateway knows of one file that stays.
struct QueueRetry {
  int failures = 0;
  std::time_t next = 0;  // not tried before this time
};
using QueueRetries = std::map<std::string, QueueRetry>;

// The wait after the given number of failures (1 or more): 5 minutes,
// doubling with each, at most 4 hours.
std::chrono::seconds QueueRetryInterval(int failures);

// A forward of the file failed at `now`.
void NoteFailedForward(QueueRetries& retries, const std::string& name, std::time_t now);

// One look at cmcqueue/, on the gateway's thread.
struct QueueRetryPass {
  std::function<void(const std::string&)> log;
  std::function<bool(const std::string& name)> forward;  // true when sent
  MapiForwardTable table;                                 // for the accounts behind the routing lines
  std::set<std::string> queued;                           // names waiting for their first forward
  std::time_t now = 0;
  int giveUpHours = 120;
};
void RetryQueueFiles(const QueueRetryPass& pass, QueueRetries& retries);

// Puts the message of cmcqueue/<name> into the mailbox of every account
// whose forward entries its routing lines name (mail/unknown/ when none
// does), logs it, and removes the queue file once every copy is durable.
void KeepInMailboxes(const QueueRetryPass& pass, const std::string& name);

