// Messages the server writes itself (delivery reports): stored in the spool
// exactly as received mail is, then routed.
#pragma once

#include <string>

#include "core/server_context.h"

// The stored data file of a message text: every line end CR LF on the wire
// (a bare LF or CR becomes one), a dot doubled at the start of a line
// (RFC 5321 section 4.5.2), the closing "." line added, then the store's
// text-mode form (every LF stored as CR LF).
std::string StoredFormOfMessage(const std::string& message);

// Any thread: on the I/O stage, writes mail/<base>.in and then its envelope
// (count 1, the stamp, "MAIL FROM:" + sender, "RCPT TO:" + recipient), each
// whole and on stable storage; then routes the message on the window
// thread. When it cannot be stored, that is logged.
void SubmitLocalMessage(ServerContext& server, const std::string& sender, const std::string& recipient,
                        const std::string& message);
