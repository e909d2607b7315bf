#include "session_harness.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/account_tables.h"
#include "platform/event_loop.h"
#include "platform/tls_credentials.h"
#include "workdir.h"

namespace fuzzing {

namespace {

// A handler that leaves bytes unread is called again at once by the
// level-triggered loop; this many rounds without the bytes going means it
// never reads them (the server would spin).
constexpr long kMaxRounds = 100000;

// Stored mailbox files end their lines CR CR LF (text-mode writes of the
// received CR LF).
std::string Stored(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\r\n";
    else
      out += c;
  }
  return out;
}

void Fail(const char* what) {
  std::fprintf(stderr, "session harness: %s\n", what);
  std::abort();
}

}  // namespace

std::vector<std::string> SplitPieces(std::string_view input) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (static_cast<unsigned char>(input[i]) != 0xFF) {
      pieces.back() += input[i];
    } else if (i + 1 < input.size() && static_cast<unsigned char>(input[i + 1]) == 0xFF) {
      pieces.back() += input[i];
      ++i;
    } else {
      pieces.emplace_back();
    }
  }
  std::erase_if(pieces, [](const std::string& p) { return p.empty(); });
  return pieces;
}

void FuzzServer::ResetRecords() {
  connections.clear();
  marks.clear();
  forwardedToMapi.clear();
  routed.clear();
  relayed.clear();
  commits.clear();
  submitted.clear();
  flushes = 0;
  givenUp.clear();
  stopped = false;
}

void WriteServerFolder(FuzzServer& server) {
  Put("domain.ini", "example.org\r\nlocalhost\r\n");
  Put("forward.ctl", "postmaster bob\r\nsales alice\r\n");
  server.domains = {"example.org", "localhost"};
  // What the console's queue listing shows: one message waiting for its
  // next try, one that a relay worker holds.
  server.relayQueue = {{"20261218100000_1_1", 2, false, 1766052000, {"<carol@example.net>"}},
                       {"20261218100001_2_2", 0, true, 0, {"<dan@example.net>", "<eve@example.com>"}}};
  ResetFolder("webmail");
  Put("webmail/intro.htm", "<html><body>Welcome\r\n</body></html>\r\n");
  ResetFolder("telnet");
  Put("telnet/motd.txt", "Welcome to the console\nSecond line\n");
  Put("telnet/help.txt", "version help exit listmail motd clear cls\nuserlist status restart getreg setreg\n");
  ResetAccounts(server);
  ResetMailboxes();
}

void ResetAccounts(FuzzServer& server) {
  // No relay runs here; the smart host only keeps any name lookup away.
  Put("registry.ini",
      "[Software\\Larkpost]\nHeloName=larkpost.test\nRelayHost=127.0.0.1:9\nRelayNetworks=127.0.0.0/8\n");
  // Every account's password is "secret": admin may use the whole console,
  // viewer only its plain commands.
  struct Account {
    const char* name;
    const char* flags;
  } accounts[] = {{"bob", ""}, {"alice", ""}, {"admin", "TO"}, {"viewer", "T"}};
  static const std::string hash = HashPassword("secret");
  server.users.clear();
  std::string users;
  for (const Account& account : accounts) {
    UserRecord user{account.flags, account.name, hash, ""};
    for (char& c : user.userName) c = static_cast<char>(c - 'a' + 'A');
    server.users.push_back(user);
    users += "'" + std::string(account.name) + "';'" + user.passwordHash + "';'" + account.flags + "';''\r\r\n";
  }
  Put("popusers.ini", users);
  // A failed login a connection made must not slow the next input's.
  server.logins = LoginThrottle();
}

void ResetMailboxes() {
  // The second message has a line longer than a stored chunk and a
  // dot-stuffed line; the third an empty body.
  ResetFolder("mail");
  ResetFolder("mail/unknown");
  ResetFolder("mail/alice");
  ResetFolder("mail/bob");
  ResetFolder("mail/admin");
  Put("mail/bob/20261218100000_1_1.in",
      Stored("From: Alice <alice@example.org>\nTo: bob@example.org\nSubject: Lunch <today>\n\nAt noon?\n.\n"));
  Put("mail/bob/20261218100001_2_2.in", Stored("Subject: long\n\n" + std::string(600, 'x') + "\n..dotted\n.\n"));
  Put("mail/bob/20261218100002_3_3.in", Stored("From:carol@example.net\n\n\n.\n"));
  Put("mail/admin/20261218100003_4_4.in", Stored("Subject: queue report\nFrom: bob@example.org\n\nSubject: body\n.\n"));
}

void SessionHarness::Run(std::string_view input) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) Fail("no socketpair");
  client_ = ends[0];
  probe_ = ::dup(ends[1]);
  socket_ = std::make_shared<CClientSocket>(this);
  if (probe_ < 0 || !socket_->Adopt(ends[1])) Fail("could not watch the server end");
  // No handshake time out: the harness turns no timers, and every input
  // ends with the client's close.
  if (tls_ && !socket_->StartTls(tls_, 0)) Fail("could not start TLS");
  ConnectionRecord record;
  record.socket = socket_;
  record.peerAddress = "127.0.0.1";
  record.kind = kind_;
  server_.connections.push_back(std::move(record));

  for (const std::string& piece : SplitPieces(input)) {
    if (!socket_->IsOpen()) break;
    for (std::size_t sent = 0; sent < piece.size();) {
      ssize_t n = ::send(client_, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the server closed its end
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0) Pump(false);  // the server's buffer is full: let it read
    }
    Pump(false);
  }
  ::shutdown(client_, SHUT_WR);
  Pump(true);

  socket_->Close();
  socket_.reset();
  server_.connections.clear();  // records a transfer closed but did not remove
  Drain();
  ::close(client_);
  ::close(probe_);
  client_ = probe_ = -1;
}

void SessionHarness::ProcessPendingRead(CClientSocket* socket) {
  int index = server_.FindConnection(socket);
  if (index >= 0) handler_(server_, socket, index);
}

// What the connection layer does when the peer has closed.
void SessionHarness::OnPeerClose(CClientSocket* socket) {
  int index = server_.FindConnection(socket);
  if (index < 0) return;
  std::shared_ptr<CClientSocket> keep = server_.connections[static_cast<std::size_t>(index)].socket;
  ConnectionRecord& record = server_.connections[static_cast<std::size_t>(index)];
  if (record.kind == ConnectionKind::Pop3) server_.DiscardDeleteMarks(socket);
  server_.RemoveConnection(index);
  keep->ShutdownSend();
  keep->Close();
}

int SessionHarness::Unread() const {
  int n = 0;
  return ::ioctl(probe_, FIONREAD, &n) == 0 ? n : 0;
}

void SessionHarness::Drain() {
  char buf[64 * 1024];
  while (::recv(client_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void SessionHarness::Pump(bool until_closed) {
  long rounds = 0;
  for (;;) {
    bool busy = busy_ && busy_();
    bool open = socket_->IsOpen();
    bool waiting = open && (until_closed || Unread() > 0);
    if (!busy && !waiting && server_.commits.empty()) break;
    if (!busy && ++rounds > kMaxRounds) Fail("the server never reads what it was sent");
    platform::EventLoop::Instance().DispatchReady();
    // Calls posted to the window thread by transfer threads.
    QCoreApplication::sendPostedEvents();
    server_.FinishCommits();
    Drain();
    if (busy) sched_yield();
  }
}

void RunSessionInput(ConnectionKind kind, ReadHandler handler, std::function<bool()> busy, std::string_view input,
                     TlsMode tls) {
  static int argc = 1;
  static char name[] = "larkpost-fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  static FuzzServer* server = [] {
    EnterFreshFolder();
    auto* s = new FuzzServer;
    WriteServerFolder(*s);
    return s;
  }();
  static SessionHarness* harness = [&] {
    auto* h = new SessionHarness(*server, kind, handler);
    h->SetBusyProbe(std::move(busy));
    if (tls != TlsMode::None) server->tls = FuzzCredentials();
    if (tls == TlsMode::Implicit) h->SetImplicitTls(server->tls);
    return h;
  }();
  (void)app;
  ResetMailboxes();
  ResetAccounts(*server);
  server->ResetRecords();
  harness->Run(input);
}

std::shared_ptr<platform::TlsCredentials> FuzzCredentials() {
  static std::shared_ptr<platform::TlsCredentials> tls = [] {
    std::string error;
    if (!platform::MakeSelfSignedCertificate("localhost", "fuzz-cert.pem", "fuzz-key.pem", error)) Fail(error.c_str());
    std::shared_ptr<platform::TlsCredentials> loaded =
        platform::TlsCredentials::Load("fuzz-cert.pem", "fuzz-key.pem", error);
    if (!loaded) Fail(error.c_str());
    return loaded;
  }();
  return tls;
}

}  // namespace fuzzing
