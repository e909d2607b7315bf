/*
 * Spools one message as it arrives. Begin names it and starts the envelope, AddRecipients extends
 * that, OpenData starts the data file, and Write and Finish fill and close it. The base name set
 * by Begin gives each later step its paths, so Begin has to succeed first.
 */
#include "reception/incoming_message.h"

#include "core/spool.h"
#include "platform/paths.h"
#include "reception/mail_store.h"

bool IncomingMessage::Begin(const std::string& senderLine) {
  base_ = MakeBaseName();
  envelope_ = EnvelopeHeadBytes(NewEnvelope(base_, senderLine));
  if (AppendEnvelopeBytes(HeaderPath(base_), envelope_)) return true;
  // A half-written envelope must not take recipients.
  Drop();
  // Cleared only after Drop, which builds both paths from it.
  base_.clear();
  return false;
}

bool IncomingMessage::AddRecipients(const std::string& lines) {
  std::string stored = EnvelopeLineBytes(lines);
  if (AppendEnvelopeBytes(HeaderPath(base_), stored)) {
    // Extended only after the append succeeded, so memory and file hold the same bytes.
    envelope_ += stored;
    return true;
  }
  // What a failed append left in the file is unknown: routing reads it.
  envelopeKnown_ = false;
  return false;
}

bool IncomingMessage::OpenData(TraceFields trace) {
  opened_ = data_.OpenAsGiven(DataPath(base_), platform::FileMode::Write);
  if (!opened_) return false;
  trace.id = base_;
  // With two or more recipients the field keeps the recipient the caller passed.
  std::vector<std::string> recipients = ParseEnvelope(envelope_).recipientLines;
  if (recipients.size() == 1) {
    RecipientLine line = ReadRecipientLine(recipients[0]);
    if (line.readable) trace.recipient = BracketedAddress(line);
  }
  data_.Write(ReceivedField(trace));
  return true;
}

void IncomingMessage::Write(std::string_view bytes) {
  // Every byte is kept, NUL bytes included.
  received_.Feed(bytes);
  if (data_.IsOpen()) data_.Write(bytes);
}

bool IncomingMessage::Finish() {
  bool written = data_.IsOpen() && !data_.Failed();
  // Close stands first so that it runs even after a failed write.
  return data_.Close() && written;
}

void IncomingMessage::Drop() {
  if (data_.IsOpen()) data_.Close();
  RemoveMessageFiles(base_);
}

void RemoveMessageFiles(const std::string& base) {
  platform::RemoveFile(DataPath(base));
  platform::RemoveFile(HeaderPath(base));
}
