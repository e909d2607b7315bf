// The relay queue of spooled messages with remote recipients, shared by the
// window thread and the relay workers under one lock, and the startup scan
// that rebuilds it from the spool folder. Workers wait on the queue itself:
// every change that may make an entry due wakes them, so none sleeps on a
// fixed clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/server_context.h"

// Appends the item (entries stand in the order they arrived); returns its
// position. Wakes the waiting workers.
int QueueAdd(const RelayItem& item);
// Among the free entries with a count of 1 or more whose retry time has come,
// the one that arrived first (nearest the front); marks it busy and copies it
// out. False when none is eligible.
bool QueuePickNext(RelayItem& out, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Blocks until QueuePickNext would hand an entry out, then does so: waits
// for a change to the queue or for the earliest retry time of a free entry.
// False, at once or on waking, once QueueStop was called.
bool QueueWaitNext(RelayItem& out);
// Wakes every waiting worker and makes QueueWaitNext answer false from now
// on: the server is stopping.
void QueueStop();
// Removes the last entry of that name (exact comparison).
bool QueueRemove(const std::string& name);
// Records a failed pass: count one more (NextPassCount), retry time
// item.retryAt, free again. A message whose passes are spent is not the
// queue's to drop: the worker gives it up (GiveUpSpentMessage).
bool QueueBumpTries(const RelayItem& item);
// Frees the entry again, due at item.retryAt, its count unchanged and its
// place in the queue kept: a pass that found no free connection to the
// exchangers `waitingFor` ("address:port") and tried nothing. Due at once
// when one of them has had room since the entry was `taken`.
bool QueueRetryLater(const RelayItem& item, const std::vector<std::string>& waitingFor,
                     std::chrono::steady_clock::time_point taken);
// Whether an entry that arrived before `name` waits for `destination`;
// then the first of those is due at once, to take the room `name` leaves
// it, and `name` should wait too.
bool QueueBehindOthers(const std::string& name, const std::string& destination);
// `destination` has room for one more message: the entry waiting for it
// that arrived first is due at once, ahead of later mail.
void QueueWakeWaitingFor(const std::string& destination);

// Makes every entry due at once, whatever its back-off; returns the number
// of entries. Entries with a count below 1 stay never handed out.
int QueueFlush();
// Holds the last entry of that name for giving it up: marks it busy, so no
// worker picks it, and copies it out (Started). NotQueued when no entry has
// that name, InDelivery when a worker (or another give-up) holds it.
RelayGiveUp QueueHoldForGiveUp(const std::string& name, RelayItem& out);
// Frees the last entry of that name unchanged: a held message that could
// not be given up goes back to the workers.
bool QueueRelease(const std::string& name);

// A copy of the queue, for the console and tests.
std::vector<RelayItem> QueueSnapshot();
// Empties the queue and undoes QueueStop (tests only).
void QueueClear();

// Startup: queues every mail header file of the spool. Messages reception
// accepted but never routed (count 1, data complete) are routed now;
// messages whose data never completed were never accepted and are removed.
void ScanSpool(ServerContext& server);
// While serving: routes again the messages that routing had to leave in the
// spool as received (count 1, data complete: a copy could not be placed or
// its commit failed, as on a full disk). Messages that reception or routing
// holds are left alone. Returns how many were routed.
int RouteLeftMessages(ServerContext& server);
// Startup, after ScanSpool: removes spool data files and signatures whose
// envelope is gone.
void RemoveOrphanDataFiles(ServerContext& server);
