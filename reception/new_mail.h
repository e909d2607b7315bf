// Routing of a freshly received message: local mailboxes, aliases, the
// unknown folder, the MAPI queue and the relay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/server_context.h"

// Routes the message with base name `base` (mail/<base>.mhd, mail/<base>.in).
// Returns at once: the file work runs on the I/O stage (ServerContext::
// RunFileWork). `placed` runs once every copy is in place, before their
// flush; the spool files go once the copies are durable, through
// ServerContext::CommitWrites, and then `routed` runs. Both run, on the
// window thread, also when routing gave up and left the message for the
// next start. `envelope`, when given, is the envelope file's stored bytes,
// which reception knows already: routing then need not read the file.
void ProcessNewMail(ServerContext& server, const std::string& base, std::function<void()> routed = {},
                    std::function<void()> placed = {}, std::string envelope = {});

// Routing of a message not yet durable: its envelope is read and every
// recipient's way decided at once, while the commit stage flushes it; the
// copies wait for Proceed(true), and Proceed(false) (the disk refused it)
// ends the routing without a copy or a callback. Reception starts it at the
// end of the data, so that little is left to do between the flush and the
// client's "250 OK". Window thread only.
class PendingRouting {
 public:
  virtual void Proceed(bool durable) = 0;

 protected:
  ~PendingRouting() = default;
};
std::shared_ptr<PendingRouting> PrepareNewMail(ServerContext& server, const std::string& base,
                                               std::function<void()> routed, std::function<void()> placed,
                                               std::string envelope);

// A message is held from the start of its routing (prepared at the end of
// its data, while the commit stage makes it durable) until its routing has
// finished; a message of the spool that nobody holds is routed through
// RouteSpooledMail. Routes a message found in the spool (startup, the retry at a reload)
// unless reception or routing holds it already; false when held.
bool RouteSpooledMail(ServerContext& server, const std::string& base);

// I/O stage (any thread but the window thread): puts mail/<dataFile> into
// mail/<folder>/ under its own name (see
// PlaceSecondName: nothing is flushed, the caller commits), or, when that
// name holds another message, under the first free "<base>_N.in": a base
// name can come again after a restart (at more than a thousand messages a
// second they run ahead of the clock), and no message may replace another.
// A name that holds this very message already (routing again after a
// crash) is taken as it is. The path placed, or empty.
std::string PlaceInFolder(const std::string& dataFile, const std::string& folder);

// Puts mail/<dataFile> into mail/<folder>/ (PlaceInFolder); on failure the
// message goes to mail/unknown/ for this recipient. Logs either way. The path placed, or
// empty when neither could be.
std::string DeliverLocal(ServerContext& server, const std::string& dataFile, const std::string& folder,
                         const std::string& line);
