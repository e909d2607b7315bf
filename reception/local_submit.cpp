/*
 * Turns a text written by the server into a spooled message and hands it to routing.
 * SubmitLocalMessage runs StoreLocalMessage as file work, which encodes the text with
 * StoredFormOfMessage and writes both spool files. The base name it returns starts ProcessNewMail,
 * while an empty one ends in a log line.
 */
#include "reception/local_submit.h"

#include <functional>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text_file.h"
#include "reception/mail_store.h"
#include "reception/new_mail.h"

std::string StoredFormOfMessage(const std::string& message) {
  std::string wire;
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    // A line "." is stored as "..", so it cannot be taken for the end of the message.
    if (line_start && c == '.') wire += '.';
    line_start = false;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      wire += "\r\n";
      line_start = true;
      continue;
    }
    wire += c;
  }
  // An unfinished last line is ended first, or the closing dot would join it: "a" gives "a", CR
  // LF, ".", CR LF. An empty text gives the dot line alone.
  if (!line_start) wire += "\r\n";
  wire += ".\r\n";
  return platform::TextModeBytes(wire);
}

namespace {

// The files of the message, whole and durable: the data first, so an
// envelope never names data that is not there (data left without an
// envelope is removed at the next start). The base name, or empty.
std::string StoreLocalMessage(const std::string& sender, const std::string& recipient, const std::string& message) {
  std::string base = MakeBaseName();
  if (platform::WriteFileAtomically(DataPath(base), 0644, platform::Placement::CreateNew,
                                    StoredFormOfMessage(message)) != platform::WriteResult::Written) {
    return "";
  }
  Envelope envelope = NewEnvelope(base, EnvelopeLine("MAIL FROM:" + sender));
  envelope.recipientLines.push_back(EnvelopeLine("RCPT TO:" + recipient));
  if (!CreateEnvelopeFile(base, envelope)) {
    platform::RemoveFile(DataPath(base));
    return "";
  }
  return base;
}

}  // namespace

void SubmitLocalMessage(ServerContext& server, const std::string& sender, const std::string& recipient,
                        const std::string& message) {
  // Shared by both lambdas: the file work fills in the name and the answer reads it, when this
  // function may have returned.
  auto base = std::make_shared<std::string>();
  server.RunFileWork(
      std::hash<std::string>{}(recipient), [=] { *base = StoreLocalMessage(sender, recipient, message); },
      [&server, base, recipient] {
        if (base->empty()) {
          server.LogMessage("Could not store a report for " + recipient + ": write to the spool failed");
          return;
        }
        ProcessNewMail(server, *base);
      });
}
