// One connection of a service driven through its real read handler, the way
// the window thread drives it: the server end of a socketpair is the
// connection's socket, registered with the real event loop, and the harness
// writes the input to the other end in pieces the input chooses, pumping the
// loop after each piece until the server has read it. The client's end is
// drained all along, so replies and message transfers never stall.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.h"

namespace fuzzing {

using ReadHandler = void (*)(ServerContext& server, CClientSocket* socket, int index);

// The pieces of a conversation: a lone 0xFF byte ends a piece, 0xFF 0xFF
// stands for one 0xFF byte of data. Empty pieces are dropped.
std::vector<std::string> SplitPieces(std::string_view input);

// A FakeServer whose log may be written from transfer threads (nothing is
// kept: a long run would fill memory) and whose commits the harness answers
// after every read.
class FuzzServer : public testing_support::FakeServer {
 public:
  void LogMessage(const std::string&) override {}
  // Back to the state of a fresh server with the fixture accounts.
  void ResetRecords();
};

// The server folder of the session targets: settings, account files and
// the tables loaded from them. Once per process, after EnterFreshFolder.
void WriteServerFolder(FuzzServer& server);
// The settings file, the accounts (file and table) and the login throttle
// as the fixture has them, whatever the last input changed.
void ResetAccounts(FuzzServer& server);
// The mailboxes as the fixture has them (bob's three messages, alice's
// empty folder, admin's one message), whatever the last input delivered or
// deleted.
void ResetMailboxes();

class SessionHarness : public ConnectionEvents {
 public:
  SessionHarness(FuzzServer& server, ConnectionKind kind, ReadHandler handler)
      : server_(server), kind_(kind), handler_(handler) {}
  // True while work started by the handler (a message transfer) runs on.
  void SetBusyProbe(std::function<bool()> busy) { busy_ = std::move(busy); }
  // Each connection starts with the server's TLS handshake (a port of
  // implicit TLS) while credentials are set.
  void SetImplicitTls(std::shared_ptr<platform::TlsCredentials> tls) { tls_ = std::move(tls); }

  // One connection: the pieces, then the client's close, then whatever
  // the server still sends.
  void Run(std::string_view input);

  void ProcessPendingRead(CClientSocket* socket) override;
  void OnPeerClose(CClientSocket* socket) override;

 private:
  // Runs the loop until the server has read everything sent (and, with
  // until_closed, has closed its end) and nothing is busy.
  void Pump(bool until_closed);
  void Drain();
  int Unread() const;

  FuzzServer& server_;
  ConnectionKind kind_;
  ReadHandler handler_;
  std::function<bool()> busy_;
  std::shared_ptr<platform::TlsCredentials> tls_;
  std::shared_ptr<CClientSocket> socket_;
  int client_ = -1;
  int probe_ = -1;  // a second descriptor of the server end, for FIONREAD
};

// The whole of a session target's input: the process is set up on the
// first call (the Qt application object the event loop needs, the folder,
// the server), then every input is one connection to fresh mailboxes.
// TLS for a session target: none (the server has no certificate), offered
// (STARTTLS and STLS may upgrade a connection), or implicit (each
// connection starts with the handshake).
enum class TlsMode { None, Offered, Implicit };
void RunSessionInput(ConnectionKind kind, ReadHandler handler, std::function<bool()> busy, std::string_view input,
                     TlsMode tls = TlsMode::None);

// The server's TLS credentials for the session targets: a self-signed pair
// made once per process in the fuzzing folder.
std::shared_ptr<platform::TlsCredentials> FuzzCredentials();

}  // namespace fuzzing
