// Routing of a freshly received message: local mailboxes, aliases, the
// unknown folder, the MAPI queue and the relay.
#pragma once

#include <string>

#include "core/server_context.h"

// Routes the message with base name `base` (mail/<base>.mhd, mail/<base>.in).
void ProcessNewMail(ServerContext& server, const std::string& base);

// Copies mail/<dataFile> into mail/<folder>/; on failure the message goes to
// mail/unknown/ for this recipient. Logs either way. False when neither copy
// could be made.
bool DeliverLocal(ServerContext& server, const std::string& dataFile, const std::string& folder,
                  const std::string& line);
