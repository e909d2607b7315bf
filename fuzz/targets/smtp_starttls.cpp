// SMTP with a certificate loaded: EHLO's extensions, STARTTLS in any state
// and with anything pipelined after it, then whatever the client sends in
// place of its hello.
#include <cstddef>
#include <cstdint>

#include "harness/session_harness.h"
#include "reception/smtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(ConnectionKind::Smtp, ProcessSmtpRead, {}, {reinterpret_cast<const char*>(data), size},
                           fuzzing::TlsMode::Offered);
  return 0;
}
