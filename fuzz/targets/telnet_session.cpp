// Console conversations through the real read handler, with the fixture's
// accounts admin (rights "TO") and viewer ("T"), both with the password
// "secret". A setreg's file write runs on a thread of its own and each
// connection waits for its answer; account changes are answered with the
// fake server's commits.
#include <cstddef>
#include <cstdint>

#include "console/telnet_session.h"
#include "harness/session_harness.h"
#include "platform/window_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::RunSessionInput(ConnectionKind::Telnet, ProcessTelnetRead,
                           [] { return platform::BackgroundWorkPending() > 0; },
                           {reinterpret_cast<const char*>(data), size});
  return 0;
}
