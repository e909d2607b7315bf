// Connection records: one per open client connection, in order of
// acceptance, index-aligned with the connection list of the main window,
// and the socket of one accepted connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket.h"

enum class ConnectionKind : std::int32_t {
  Pop3 = 1,
  Smtp = 2,
  Telnet = 3,
  WebMail = 4,
  Daytime = 5,
  // SMTP for a mail client of an account (RFC 6409): the same conversation,
  // with AUTH required before MAIL FROM.
  Submission = 6,
};

// The kind's name in accept lines and listener texts.
const char* KindName(ConnectionKind kind);

class CClientSocket;
class IncomingMessage;  // reception's: the files of a message being received

// Where a client socket's notifications go (the connection layer).
class ConnectionEvents {
 public:
  virtual void ProcessPendingRead(CClientSocket* socket) = 0;
  virtual void OnPeerClose(CClientSocket* socket) = 0;

 protected:
  ~ConnectionEvents() = default;
};

class CClientSocket : public platform::CAsyncSocket {
 public:
  explicit CClientSocket(ConnectionEvents* owner) : owner_(owner) {}
  ~CClientSocket() override = default;
  int Send(const void* data, int len) override { return CAsyncSocket::Send(data, len); }
  // Sends a whole reply text.
  int SendText(const std::string& text) { return Send(text.data(), static_cast<int>(text.size())); }
  void OnReceive(int error) override;
  void OnClose(int error) override;

 private:
  ConnectionEvents* owner_;
};

struct ConnectionRecord {
  std::shared_ptr<CClientSocket> socket;
  std::string peerAddress;
  std::string pendingInput;
  std::string loginName = "unknown";
  std::string dialogueName;
  std::string dialoguePassword;
  std::string dialogueRepeat;
  std::string dialogueFlags;
  std::int32_t dialogueStep = 0;
  std::int32_t state = 0;
  ConnectionKind kind = ConnectionKind::Pop3;
  // SMTP: the message being received, whose files the I/O stage writes
  // (absent outside a transaction), and its data handed on but not yet
  // written.
  std::shared_ptr<IncomingMessage> incoming;
  std::size_t dataInFlight = 0;
  // SMTP: HELO or EHLO answered since the greeting or the TLS upgrade; the
  // message size EHLO declared (0 after HELO: no limit); the bytes of the
  // data phase so far.
  bool greeted = false;
  // SMTP: the name the client gave in its greeting and whether it was
  // EHLO, for the Received field.
  std::string heloName;
  bool extended = false;
  std::uint64_t sizeLimit = 0;
  std::uint64_t dataReceived = 0;
  // SMTP AUTH (RFC 4954): the account proved on this connection (empty
  // before), the name a LOGIN exchange has been given so far, and the rest
  // of an over-long line that is being skipped.
  std::string authUser;
  std::string authName;
  bool skippingLine = false;
  // SMTP, an authenticated sender's message: its header block while it
  // streams (bounded), whether it has been passed on, the addresses of its
  // From fields, and the refusal that answers the end of data that is being
  // dropped (empty: the size limit's).
  std::string headerBlock;
  bool headerPassed = true;
  std::vector<std::string> fromAddresses;
  std::string dataRefusal;
  // An answer is not out yet (a login waits out its address's slowdown, a
  // console's file change runs, SMTP waits for the I/O or commit stage);
  // what the client sends meanwhile is held until it is out, so replies
  // keep their order.
  bool inputHeld = false;
  // The console: lines completed while its answer is held, in order.
  std::vector<std::string> heldLines;
  char endOfDataWindow[6] = {' ', ' ', ' ', ' ', ' ', '\0'};
  std::int32_t logDisplay = 0;
  std::int32_t noEcho = 0;
};

using ConnectionTable = std::vector<ConnectionRecord>;
