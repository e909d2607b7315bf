// The spool's mail header files: the startup scan that reads their pass
// counts and the data file's end, and routing, which reads every envelope
// line. The first piece of the input is the header file, the second (when
// there is one) the data file; otherwise the data is a complete message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/session_harness.h"
#include "harness/workdir.h"
#include "platform/paths.h"
#include "reception/new_mail.h"
#include "relay/relay_queue.h"

namespace {

// Routing as the application does it when the scan asks for it.
class SpoolServer : public fuzzing::FuzzServer {
 public:
  bool RouteNewMail(const std::string& base) override { return RouteSpooledMail(*this, base); }
};

constexpr char kBase[] = "20261218120000_5_7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SpoolServer* server = [] {
    fuzzing::EnterFreshFolder();
    auto* s = new SpoolServer;
    fuzzing::WriteServerFolder(*s);
    return s;
  }();
  fuzzing::ResetMailboxes();
  server->ResetRecords();
  QueueClear();

  std::vector<std::string> pieces = fuzzing::SplitPieces({reinterpret_cast<const char*>(data), size});
  std::string base = kBase;
  fuzzing::Put("mail/" + base + ".mhd", pieces.empty() ? std::string() : pieces[0]);
  fuzzing::Put("mail/" + base + ".in",
               pieces.size() > 1 ? pieces[1] : std::string("Subject: hello\r\r\n\r\r\nbody\r\r\n.\r\r\n"));

  ScanSpool(*server);
  server->FinishCommits();
  RemoveOrphanDataFiles(*server);
  // Routing reads the envelope whatever its count; the scan routes only
  // count 1, so the others are routed here as the relay's passes would.
  if (platform::FileExists("mail/" + base + ".mhd")) {
    ProcessNewMail(*server, base);
    server->FinishCommits();
  }
  QueueClear();
  return 0;
}
