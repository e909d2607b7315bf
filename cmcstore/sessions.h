// The provider's open logons: session id -> the store root it was opened
// with. Guarded by a mutex, though the gateway calls from one thread.
#pragma once

#include <optional>
#include <string>

#include "mapi/cmc.h"

namespace cmcstore {

// A new non-zero id for a logon on this root.
CMC_session_id OpenSession(const std::string& root);
// False when the id is not an open session.
bool CloseSession(CMC_session_id id);
// The root of an open session.
std::optional<std::string> SessionRoot(CMC_session_id id);

}  // namespace cmcstore
