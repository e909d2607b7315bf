// The spool's mail header files: the envelope reader itself, held to the
// text-mode reading every reader of the file used to do and to the writer's
// round trip; then the startup scan that reads their pass counts and the
// data file's end, and routing, which reads every envelope line. The first
// piece of the input is the header file, the second (when there is one) the
// data file; otherwise the data is a complete message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/spool.h"
#include "harness/session_harness.h"
#include "harness/workdir.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/new_mail.h"
#include "relay/relay_queue.h"

namespace {

// Routing as the application does it when the scan asks for it.
class SpoolServer : public fuzzing::FuzzServer {
 public:
  bool RouteNewMail(const std::string& base) override { return RouteSpooledMail(*this, base); }
};

constexpr char kBase[] = "20261218120000_5_7";

// The lines a text-mode reader takes from the file, as before the envelope
// had a reader of its own.
std::vector<std::string> TextFileLines(const std::string& path) {
  std::vector<std::string> lines;
  platform::TextFile file;
  if (!file.Open(path, platform::FileMode::Read)) return lines;
  std::string line;
  while (file.ReadLine(line) && !file.AtEof()) lines.push_back(line);
  return lines;
}

// The reader takes the lines of the text-mode reader; what the writer makes
// of an envelope of whole lines reads back as that envelope. A difference is
// a finding.
void CheckEnvelopeReader(const std::string& path, const std::string& stored) {
  if (ReadEnvelopeLines(stored) != TextFileLines(path)) __builtin_trap();
  Envelope read = ParseEnvelope(stored);
  Envelope whole{read.count.value_or(1), read.stamp, read.senderLine, {}};
  auto ends = [](const std::string& line) { return !line.empty() && line.back() == '\n'; };
  if (!ends(whole.stamp) || !ends(whole.senderLine)) return;
  for (const std::string& line : read.recipientLines) {
    if (ends(line)) whole.recipientLines.push_back(line);
  }
  if (ParseEnvelope(EnvelopeBytes(whole)) != whole) __builtin_trap();
}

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
  const std::string header = pieces.empty() ? std::string() : pieces[0];
  fuzzing::Put(HeaderPath(base), header);
  CheckEnvelopeReader(HeaderPath(base), header);
  fuzzing::Put(DataPath(base),
               pieces.size() > 1 ? pieces[1] : std::string("Subject: hello\r\r\n\r\r\nbody\r\r\n.\r\r\n"));

  ScanSpool(*server);
  server->FinishCommits();
  RemoveOrphanDataFiles(*server);
  // Routing reads the envelope whatever its count; the scan routes only
  // count 1, so the others are routed here as the relay's passes would.
  if (platform::FileExists(HeaderPath(base))) {
    ProcessNewMail(*server, base);
    server->FinishCommits();
  }
  QueueClear();
  return 0;
}
