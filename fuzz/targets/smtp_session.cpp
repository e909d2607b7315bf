// SMTP conversations through the real read handler: commands, the data
// phase, the commit stage (answered after every read) and routing into the
// fixture's mailboxes, aliases and relay queue.
#include <cstddef>
#include <cstdint>

#include "harness/session_harness.h"
#include "reception/smtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(ConnectionKind::Smtp, ProcessSmtpRead, {}, {reinterpret_cast<const char*>(data), size});
  return 0;
}
