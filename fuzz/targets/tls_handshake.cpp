// The TLS handshake as a hostile client makes it: POP3 on a port of
// implicit TLS, so every input is what a client sends in place of its
// hello (garbage, a cut or altered hello, records out of order), in the
// pieces the input chooses. The socket must end such a connection cleanly
// without ever handing the service a byte.
#include <cstddef>
#include <cstdint>

#include "harness/session_harness.h"
#include "mailbox/mail_fetch.h"
#include "mailbox/pop3_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(
      ConnectionKind::Pop3, ProcessPop3Read, [] { return MailFetchCount() > 0; },
      {reinterpret_cast<const char*>(data), size}, fuzzing::TlsMode::Implicit);
  return 0;
}
