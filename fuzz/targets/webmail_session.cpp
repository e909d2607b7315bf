// WebMail requests through the real read handler: the request line, the
// Basic credentials, the paths, and the list, read and delete pages of the
// fixture mailboxes.
#include <cstddef>
#include <cstdint>

#include "harness/session_harness.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/webmail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(ConnectionKind::WebMail, ProcessWebMailRead, [] { return MailFetchCount() > 0; },
                           {reinterpret_cast<const char*>(data), size});
  return 0;
}
