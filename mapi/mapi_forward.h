// Hand-off of a complete MAPI queue file (cmcqueue/<data file name>) to the
// CMC gateway, which reads the file and removes it.
#pragma once

#include <string>

#include "core/server_context.h"

void ForwardToMapi(ServerContext& server, const std::string& data_file_name);
