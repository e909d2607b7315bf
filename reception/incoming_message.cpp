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
  base_.clear();
  return false;
}

bool IncomingMessage::AddRecipients(const std::string& lines) {
  std::string stored = EnvelopeLineBytes(lines);
  if (AppendEnvelopeBytes(HeaderPath(base_), stored)) {
    envelope_ += stored;
    return true;
  }
  // What a failed append left in the file is unknown: routing reads it.
  envelopeKnown_ = false;
  return false;
}

bool IncomingMessage::OpenData() {
  opened_ = data_.OpenAsGiven(DataPath(base_), platform::FileMode::Write);
  return opened_;
}

void IncomingMessage::Write(std::string_view bytes) {
  // Every byte is kept, NUL bytes included.
  if (data_.IsOpen()) data_.Write(bytes);
}

bool IncomingMessage::Finish() {
  bool written = data_.IsOpen() && !data_.Failed();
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
