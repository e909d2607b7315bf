#include "reception/incoming_message.h"

#include "platform/paths.h"
#include "reception/mail_store.h"

namespace {

bool AppendToEnvelope(const std::string& base, const std::string& text) {
  platform::TextFile file;
  if (!file.OpenAsGiven(SpoolPath(base + ".mhd"), platform::FileMode::Append)) return false;
  bool written = file.Write(text);
  return file.Close() && written;
}

}  // namespace

bool IncomingMessage::Begin(const std::string& senderLine) {
  base_ = MakeBaseName();
  if (AppendToEnvelope(base_, "1\r\n" + base_.substr(0, 14) + "\r\n" + senderLine)) return true;
  // A half-written envelope must not take recipients.
  Drop();
  base_.clear();
  return false;
}

bool IncomingMessage::AddRecipients(const std::string& lines) { return AppendToEnvelope(base_, lines); }

bool IncomingMessage::OpenData() {
  opened_ = data_.OpenAsGiven(SpoolPath(base_ + ".in"), platform::FileMode::Write);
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
  platform::RemoveFile(SpoolPath(base + ".in"));
  platform::RemoveFile(SpoolPath(base + ".mhd"));
}
