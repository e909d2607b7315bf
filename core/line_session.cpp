/*
 * Reads, collects and holds the input of one connection, whose state lives in the server's record
 * found by index, so these steps must run before that record is removed.
 */
#include "core/line_session.h"

std::string_view LineSession::ReceiveInto(std::span<char> buffer) {
  int n = socket_->Receive(buffer.data(), static_cast<int>(buffer.size()));
  return n > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(n)) : std::string_view();
}

bool LineSession::Collect(std::string_view read) {
  std::string& pending = Rec().pendingInput;
  pending.append(read);
  // Exactly 240 bytes still pass; one more empties the whole input, earlier reads included.
  if (pending.size() <= kMaxLineInput) return true;
  pending.clear();
  return false;
}

void LineSession::RefuseTinyRead(const char* service) {
  std::string peer = Rec().peerAddress;
  Send("221 Closing connection\r\n");
  socket_->ShutdownSend();
  socket_->Close();
  Log(std::string("试图通过telnet工具访问") + service + "端口, 被拒绝. [ip: " + peer + "]");
  server_.RemoveConnection(index_);
}

void LineSession::NoteHeldInput(std::size_t bytes) {
  if (bytes > kMaxHeldInput) socket_->PauseReceive(true);
}

void LineSession::ReleaseInput() {
  Rec().inputHeld = false;
  socket_->PauseReceive(false);
}
