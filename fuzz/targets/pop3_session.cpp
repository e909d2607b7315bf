// POP3 conversations through the real read handler, against bob's fixture
// mailbox (password "secret"); RETR and TOP transfers run on their threads
// and each connection waits for them.
#include <cstddef>
#include <cstdint>

#include "harness/session_harness.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/pop3_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(ConnectionKind::Pop3, ProcessPop3Read, [] { return MailFetchCount() > 0; },
                           {reinterpret_cast<const char*>(data), size});
  return 0;
}
