// The base of the line conversations (SMTP, POP3, the console, and WebMail's
// one request): one receive per call, the refusal of a read too short to come
// from a client program, the bound on a line collected over several reads,
// the close through CloseConnection, and the hold of a connection's input
// while an answer it waits for is not out yet (a slowed login, a file change,
// a commit). Window thread only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/server_context.h"

// Longest input a line service collects without its line end; beyond it the
// input is emptied without a reply.
inline constexpr std::size_t kMaxLineInput = 240;

// Input a connection may hold while its answer waits. A service that holds
// more than the line bound (the console keeps whole lines in order) stops
// reading there: the rest waits in the kernel, and then in the client,
// instead of in our memory. Nothing typed is lost, unlike a drop, and the
// read loop stops spinning. Far above what a person types or pastes.
inline constexpr std::size_t kMaxHeldInput = 16 * 1024;

class LineSession {
 public:
  LineSession(ServerContext& server, CClientSocket* socket, int index)
      : server_(server), socket_(socket), index_(index) {}

 protected:
  ~LineSession() = default;

  ConnectionRecord& Rec() { return server_.Connection(index_); }
  void Send(const std::string& text) { socket_->SendText(text); }
  void Log(const std::string& text) { server_.LogMessage(text); }

  // One receive into `buffer`: the bytes read, or an empty view when none
  // came (the peer closed, nothing waited, the read failed).
  std::string_view ReceiveInto(std::span<char> buffer);
  // A read too short for a client program: one byte is someone typing at a
  // mail port by hand; none is a peer that went.
  static bool IsTinyRead(std::string_view read) { return read.size() < 2; }
  // Appends the read to the pending input; false, the input emptied, when
  // that makes it longer than kMaxLineInput.
  bool Collect(std::string_view read);

  // The answer to a tiny read at a mail port: "221 Closing connection", the
  // end of the connection, and the log line naming the service ("smtp",
  // "pop3"). What the service keeps elsewhere is tidied by the caller first.
  void RefuseTinyRead(const char* service);
  // The server ends the connection; the index names it no longer.
  void Close() { server_.CloseConnection(socket_, index_); }

  // Input stays held from HoldInput until ReleaseInput: the service keeps
  // what arrives and takes it after the answer. NoteHeldInput tells how
  // much is kept; beyond kMaxHeldInput the socket is not read from until
  // the release.
  void HoldInput() { Rec().inputHeld = true; }
  bool InputHeld() { return Rec().inputHeld; }
  void NoteHeldInput(std::size_t bytes);
  void ReleaseInput();

  ServerContext& server_;
  CClientSocket* socket_;
  int index_;
};
