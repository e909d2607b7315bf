// The gateway's forward table from its file mapifwd.ctl (current folder, text
// mode): three lines per entry, the local user, the MAPI recipient's display
// name and its address.
#pragma once

#include <functional>
#include <string>

#include "core/server_context.h"

inline constexpr const char* kMapiForwardFile = "mapifwd.ctl";

// Replaces `table` with the file's entries. A missing file gives an empty
// table and no log line; an entry whose value would not fit its room or
// would break the queue file's routing line (a ';') is left out and logged.
void LoadMapiForwardTable(MapiForwardTable& table, const std::function<void(const std::string&)>& log);
