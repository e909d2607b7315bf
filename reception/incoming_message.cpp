#include "reception/incoming_message.h"

#include "core/spool.h"
#include "platform/paths.h"
#include "reception/mail_store.h"

bool IncomingMessage::Begin(const std::string& senderLine) {
  base_ = MakeBaseName();
  if (AppendEnvelopeBytes(HeaderPath(base_), EnvelopeHeadBytes(NewEnvelope(base_, senderLine)))) return true;
  // A half-written envelope must not take recipients.
  Drop();
  base_.clear();
  return false;
}

bool IncomingMessage::AddRecipients(const std::string& lines) {
  return AppendEnvelopeBytes(HeaderPath(base_), EnvelopeLineBytes(lines));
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
