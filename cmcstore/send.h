// One cmc_send: every recipient of the CMC message gets its own copy, filed
// into the Maildir <root>/<recipient address>/. All or nothing: a send
// refused for any recipient or attachment delivers to none.
#pragma once

#include <string>

#include "mapi/cmc.h"

namespace cmcstore {

// Longest recipient or attachment list read when its last-element flag
// never comes: a list without its end is refused, not read on for ever.
inline constexpr std::size_t kMaxListLength = 1024;

// CMC_SUCCESS, or the CMC code of the first step that failed:
// CMC_E_INVALID_MESSAGE_PARAMETER (no recipients), CMC_E_TOO_MANY_RECIPIENTS
// or CMC_E_TOO_MANY_FILES (a list without its end), CMC_E_RECIPIENT_NOT_FOUND
// (an address that cannot name a folder), CMC_E_ATTACHMENT_NOT_FOUND (no
// file name), CMC_E_ATTACHMENT_OPEN_FAILURE or CMC_E_ATTACHMENT_READ_FAILURE,
// CMC_E_DISK_FULL or CMC_E_FAILURE (the store's disk).
CMC_return_code SendMessage(const std::string& root, const CMC_message& message);

}  // namespace cmcstore
