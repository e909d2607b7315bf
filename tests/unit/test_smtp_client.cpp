// DeliverRemote against scripted SMTP hosts on 127.0.0.1: each host plays
// its replies (possibly in several segments) and records what it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ip_address.h"
#include "relay/connection_pool.h"
#include "relay/smtp_client.h"
#include "file_helpers.h"
#include "ipv6_loopback.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;

const std::string kClose = "<close>";
using testing_support::ScopedTempDir;

// A listening socket on a loopback address (IPv4 or IPv6) with a port of
// the kernel's choosing.
int Listen(unsigned& port, bool listening = true, const std::string& address = "127.0.0.1") {
  sockaddr_storage addr{};
  socklen_t size = 0;
  platform::ToSocketAddress(address, 0, addr, size);
  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  platform::IpAddress bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || (listening && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
      !platform::FromSocketAddress(reinterpret_cast<sockaddr*>(&addr), bound, port)) {
    ADD_FAILURE() << "cannot listen on " << address;
  }
  return fd;
}

// One SMTP host for one conversation. Reply k is played after the k-th
// command (reply 0 is the greeting); after a 354 reply the host reads up
// to the end of data. A segment kClose closes the connection there; once
// the script is done the host reads until the client closes.
class ScriptedHost {
 public:
  using Reply = std::vector<std::string>;  // segments, sent apart

  explicit ScriptedHost(std::vector<Reply> script, std::string address = "127.0.0.1")
      : address_(std::move(address)), listener_(Listen(port_, true, address_)) {
    thread_ = std::thread([this, script = std::move(script)] { Run(script); });
  }
  ~ScriptedHost() {
    shutdown(listener_, SHUT_RDWR);  // wakes an accept that no client answered
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  RelayPeer Peer(const std::string& name) const { return {name, address_, port_}; }
  // What the client sent; call after DeliverRemote returned. A host the
  // client never reached stops waiting for it and has received nothing.
  const std::string& Received() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Run(const std::vector<Reply>& script) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool inData = false;
    bool closed = false;
    for (std::size_t k = 0; k < script.size() && !closed; ++k) {
      if (k > 0 && !ReadUnit(fd, inData)) break;
      for (std::size_t s = 0; s < script[k].size() && !closed; ++s) {
        closed = script[k][s] == kClose;
        if (s > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // apart on the wire
        if (!closed) send(fd, script[k][s].data(), script[k][s].size(), MSG_NOSIGNAL);
      }
      inData = !closed && script[k][0].rfind("354", 0) == 0;
    }
    while (!closed && Recv(fd)) {
    }
    close(fd);
  }

  bool Recv(int fd) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Reads one command line, or the data up to its end line.
  bool ReadUnit(int fd, bool inData) {
    for (;;) {
      const std::string rest = received_.substr(consumed_);
      const std::size_t end = inData ? (rest.rfind(".\r\n", 0) == 0 ? 0 : rest.find("\r\n.\r\n")) : rest.find('\n');
      if (end != std::string::npos) {
        consumed_ += end + (inData ? (end == 0 ? 3 : 5) : 1);
        return true;
      }
      if (!Recv(fd)) return false;
    }
  }

  std::string address_;
  unsigned port_ = 0;
  int listener_;
  std::thread thread_;
  std::string received_;
  std::size_t consumed_ = 0;
};

class FakeResolver : public RelayResolver {
 public:
  std::vector<RelayPeer> PeersFor(const std::string& domain, bool& permanent, std::string& why) override {
    asked.push_back(domain);
    permanent = permanentFailure;
    why = reason;
    return peers;
  }
  std::vector<RelayPeer> peers;
  bool permanentFailure = false;
  std::string reason;
  std::vector<std::string> asked;
};

const std::vector<ScriptedHost::Reply> kHappy = {
    {"220 sink ready\r\n"}, {"250 sink\r\n"},        {"250 sender ok\r\n"}, {"250 recipient ok\r\n"},
    {"354 go ahead\r\n"},   {"250 queued as 7\r\n"}, {"221 bye\r\n"}};

const char kConversation[] =
    "HELO relay.example\r\nmail from:<alice@here.example>\r\nrcpt to:<bob@there.test>\r\nDATA\r\n"
    "Subject: hi\r\n\r\nbare\r\nline\r\n..stuffed\r\n.\r\n";

class DeliverRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Received "Subject: hi\r\n\r\nbare\nline\r\n..stuffed\r\n.\r\n", as stored.
    Put("m.in", "Subject: hi\r\r\n\r\r\nbare\r\nline\r\r\n..stuffed\r\r\n.\r\r\n");
    job.recipients = {{"there.test", "rcpt to:<bob@there.test>"}};
    job.senderCommand = "mail from:<alice@here.example>";
    job.dataFile = "m.in";
    job.heloName = "relay.example";
  }
  // Every step within `timeoutMs`; each connection quit at the end of the
  // job unless `keepOpen`, so that a host's record is complete.
  static ConversationSettings Settings(int timeoutMs, bool keepOpen = false) {
    ConversationSettings settings;
    const std::chrono::milliseconds step(timeoutMs);
    StepTimeouts& t = settings.timeouts;
    t.connect = t.greeting = t.mail = t.rcpt = t.data = t.dataBlock = t.dataEnd = t.quit = t.replyGrowth = step;
    settings.idleClose = keepOpen ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(0);
    return settings;
  }
  DeliveryResult Deliver(int timeoutMs = 5000) { return DeliverRemote(job, resolver, Settings(timeoutMs)); }

  ScopedTempDir dir;
  DeliveryJob job;
  FakeResolver resolver;
};

TEST_F(DeliverRemoteTest, ConversationByteForByte) {
  ScriptedHost host(kHappy);
  resolver.peers = {host.Peer("mx.there.test")};
  const DeliveryResult r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Delivered);
  EXPECT_EQ(r.peer, "mx.there.test [127.0.0.1]");
  // The reply to the data decides and names the receiver's queue id.
  EXPECT_EQ(r.detail, "250 queued as 7");
  EXPECT_EQ(r.quitFailure, "");
  EXPECT_EQ(host.Received(), std::string(kConversation) + "QUIT\r\n");
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"there.test"});
}

// After the 250 to the data the receiver holds the message: what QUIT then
// meets is noted for the log and never turns the delivery into a retry.
TEST_F(DeliverRemoteTest, DeliveredAtTheDataReplyWhateverQuitMeets) {
  struct Case {
    const char* label;
    ScriptedHost::Reply quitReply;
    std::string quitFailure;
  };
  const Case cases[] = {
      {"QUIT answered 221", kHappy[6], ""},
      {"QUIT answered 421", {"421 oops\r\n"}, "421 oops"},
      {"QUIT answered 554", {"554 5.0.0 no\r\n"}, "554 5.0.0 no"},
      {"closed at QUIT", {kClose}, "connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHost host({kHappy[0], kHappy[1], kHappy[2], kHappy[3], kHappy[4], kHappy[5], c.quitReply});
    resolver.peers = {host.Peer("mx")};
    const DeliveryResult r = Deliver();
    EXPECT_EQ(r.outcome, DeliveryOutcome::Delivered);
    EXPECT_EQ(r.detail, "250 queued as 7");
    EXPECT_EQ(r.quitFailure, c.quitFailure);
    EXPECT_EQ(host.Received(), std::string(kConversation) + "QUIT\r\n");
  }
}

TEST_F(DeliverRemoteTest, MultiLineRepliesInSegments) {
  std::vector<ScriptedHost::Reply> script = kHappy;
  script[0] = {"220-sink.test wel", "come\r\n220-more text\r\n", "220 ready\r\n"};
  script[3] = {"2", "50 ok\r", "\n"};
  ScriptedHost host(script);
  resolver.peers = {host.Peer("mx")};
  EXPECT_EQ(Deliver().outcome, DeliveryOutcome::Delivered);
  EXPECT_EQ(host.Received(), std::string(kConversation) + "QUIT\r\n");
}

TEST_F(DeliverRemoteTest, LargeMessageArrivesWhole) {
  // Every seventh line was received with a bare LF; every thousandth
  // begins with ".", stuffed once more only after a bare LF.
  std::string stored, wire;
  for (int i = 0; i < 30000; ++i) {  // some 400 KB: several send batches
    const std::string dot = i % 1000 == 0 ? "." : "";
    const bool afterBareLf = i > 0 && (i - 1) % 7 == 0;
    stored += dot + "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\r\r\n");
    wire += (afterBareLf ? dot + dot : dot) + "line " + std::to_string(i) + "\r\n";
  }
  Put("big.in", stored + ".\r\r\n");
  job.dataFile = "big.in";
  ScriptedHost host(kHappy);
  resolver.peers = {host.Peer("mx")};
  ASSERT_EQ(Deliver().outcome, DeliveryOutcome::Delivered);
  const std::string& got = host.Received();
  const std::size_t start = got.find("DATA\r\n") + 6;
  EXPECT_EQ(got.substr(start), wire + ".\r\nQUIT\r\n");
}

// Each failure: the script, the outcome, the detail, and what the host saw.
TEST_F(DeliverRemoteTest, FailuresAreTemporaryOrPermanent) {
  const std::string helo = "HELO relay.example\r\n";
  const std::string upToRcpt = helo + "mail from:<alice@here.example>\r\nrcpt to:<bob@there.test>\r\n";
  // A transaction that did not complete is reset; the connection then ends.
  // A receiver that answered is told QUIT after a refusal too, unless it
  // closes with 421; one that went silent or away is not.
  const std::string reset = "RSET\r\nQUIT\r\n";
  const ScriptedHost::Reply resetOk = {"250 reset\r\n"}, bye = {"221 bye\r\n"};
  struct Case {
    const char* label;
    std::vector<ScriptedHost::Reply> script;
    DeliveryOutcome outcome;
    std::string detail;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"greeting 421", {{"421 busy\r\n"}}, DeliveryOutcome::Temporary, "421 busy", ""},
      {"greeting 554", {{"554 go away\r\n"}, bye}, DeliveryOutcome::Temporary, "554 go away", "QUIT\r\n"},
      {"HELO 550", {{"220 hi\r\n"}, {"550 not you\r\n"}, bye}, DeliveryOutcome::Temporary, "550 not you",
       helo + "QUIT\r\n"},
      {"HELO 421", {{"220 hi\r\n"}, {"421 closing\r\n"}}, DeliveryOutcome::Temporary, "421 closing", helo},
      {"HELO timed out", {{"220 hi\r\n"}}, DeliveryOutcome::Temporary, "timed out", helo},
      {"greeting cut short", {{"220-half\r\n", kClose}}, DeliveryOutcome::Temporary, "connection closed", ""},
      {"closed after HELO", {{"220 hi\r\n"}, {kClose}}, DeliveryOutcome::Temporary, "connection closed", helo},
      {"garbage reply", {{"220 hi\r\n"}, {"hello there\r\n"}}, DeliveryOutcome::Temporary, "malformed reply", helo},
      {"MAIL 451",
       {{"220 hi\r\n"}, {"250 hi\r\n"}, {"451 later\r\n"}, resetOk, bye},
       DeliveryOutcome::Temporary,
       "451 later",
       helo + "mail from:<alice@here.example>\r\n" + reset},
      {"MAIL 451, RSET refused",
       {{"220 hi\r\n"}, {"250 hi\r\n"}, {"451 later\r\n"}, {"500 what\r\n"}, bye},
       DeliveryOutcome::Temporary,
       "451 later",
       helo + "mail from:<alice@here.example>\r\n" + reset},
      {"RCPT 450, connection cut at RSET",
       {kHappy[0], kHappy[1], kHappy[2], {"450 mailbox busy\r\n"}, {kClose}},
       DeliveryOutcome::Temporary,
       "450 mailbox busy",
       upToRcpt + "RSET\r\n"},
      {"MAIL 553",
       {{"220 hi\r\n"}, {"250 hi\r\n"}, {"553 bad sender\r\n"}, resetOk, bye},
       DeliveryOutcome::Permanent,
       "553 bad sender",
       helo + "mail from:<alice@here.example>\r\n" + reset},
      {"RCPT 450",
       {kHappy[0], kHappy[1], kHappy[2], {"450 mailbox busy\r\n"}, resetOk, bye},
       DeliveryOutcome::Temporary,
       "450 mailbox busy",
       upToRcpt + reset},
      {"RCPT 550",
       {kHappy[0], kHappy[1], kHappy[2], {"550-no such\r\n", "550 user\r\n"}, resetOk, bye},
       DeliveryOutcome::Permanent,
       "550-no such",
       upToRcpt + reset},
      {"DATA 554",
       {kHappy[0], kHappy[1], kHappy[2], kHappy[3], {"554 no\r\n"}, resetOk, bye},
       DeliveryOutcome::Permanent,
       "554 no",
       upToRcpt + "DATA\r\n" + reset},
      {"message 452",
       {kHappy[0], kHappy[1], kHappy[2], kHappy[3], kHappy[4], {"452 full\r\n"}, bye},
       DeliveryOutcome::Temporary,
       "452 full",
       std::string(kConversation) + "QUIT\r\n"},
      {"message 552",
       {kHappy[0], kHappy[1], kHappy[2], kHappy[3], kHappy[4], {"552 too big\r\n"}, bye},
       DeliveryOutcome::Permanent,
       "552 too big",
       std::string(kConversation) + "QUIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHost host(c.script);
    resolver.peers = {host.Peer("mx")};
    const DeliveryResult r = Deliver(1000);  // the silent case waits this long
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.peer, "mx [127.0.0.1]");
    EXPECT_EQ(host.Received(), c.received);
  }
}

// With TLS on: EHLO, the keyword STARTTLS, and where each policy stops
// short of a handshake. (Handshakes run end to end, against the sink.)
TEST_F(DeliverRemoteTest, EhloAndStartTlsOffers) {
  const std::string ehlo = "EHLO relay.example\r\n";
  const std::string afterHelo = std::string(kConversation).substr(std::string("HELO relay.example\r\n").size());
  struct Case {
    const char* label;
    RelayTls tls;
    std::vector<ScriptedHost::Reply> script;
    DeliveryOutcome outcome;
    std::string detail;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"may, no extension: on in clear",
       RelayTls::May,
       {kHappy[0], {"250 sink\r\n"}, kHappy[2], kHappy[3], kHappy[4], kHappy[5], kHappy[6]},
       DeliveryOutcome::Delivered,
       "250 queued as 7",
       ehlo + afterHelo + "QUIT\r\n"},
      {"may, EHLO 502: HELO",
       RelayTls::May,
       {kHappy[0], {"502 what\r\n"}, kHappy[1], kHappy[2], kHappy[3], kHappy[4], kHappy[5], kHappy[6]},
       DeliveryOutcome::Delivered,
       "250 queued as 7",
       ehlo + kConversation + "QUIT\r\n"},
      {"may, EHLO 421: no HELO after it",
       RelayTls::May,
       {kHappy[0], {"421 closing\r\n"}},
       DeliveryOutcome::Temporary,
       "421 closing",
       ehlo},
      {"encrypt, STARTTLS in lower case among others, refused",
       RelayTls::Encrypt,
       {kHappy[0], {"250-sink\r\n250-SIZE 1000\r\n250-starttls\r\n250 8BITMIME\r\n"}, {"454 not now\r\n"}, kHappy[6]},
       DeliveryOutcome::Temporary,
       "STARTTLS refused (454 not now)",
       ehlo + "STARTTLS\r\nQUIT\r\n"},
      {"encrypt, only look-alikes and the greeting line",
       RelayTls::Encrypt,
       {kHappy[0], {"250-sink STARTTLS\r\n250-XSTARTTLS\r\n250 STARTTLSX\r\n"}, kHappy[6]},
       DeliveryOutcome::Temporary,
       "no STARTTLS offered (250-sink STARTTLS)",
       ehlo + "QUIT\r\n"},
      {"verify, EHLO refused",
       RelayTls::Verify,
       {kHappy[0], {"500 no\r\n"}, kHappy[6]},
       DeliveryOutcome::Temporary,
       "EHLO refused, so no STARTTLS (500 no)",
       ehlo + "QUIT\r\n"},
      {"encrypt, a host that never shakes hands",
       RelayTls::Encrypt,
       {kHappy[0], {"250-sink\r\n250 STARTTLS\r\n"}, {"220 go ahead\r\n"}},
       DeliveryOutcome::Temporary,
       "TLS handshake failed: timed out",
       ehlo + "STARTTLS\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHost host(c.script);
    resolver.peers = {host.Peer("mx")};
    job.tls = c.tls;
    const DeliveryResult r = Deliver(500);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.tls, "");
    const std::string& received = host.Received();
    // The handshake's own bytes follow STARTTLS; the SMTP text ends there.
    if (c.detail.starts_with("TLS handshake")) {
      EXPECT_TRUE(received.starts_with(c.received)) << received;
    } else {
      EXPECT_EQ(received, c.received);
    }
  }
}

TEST(RelayTlsSetting, FromTheSettings) {
  struct Case {
    const char* setting;
    bool serverHasTls;
    RelayTls tls;
    bool unknown;
  };
  const Case cases[] = {
      {"", false, RelayTls::Off, false},         {"", true, RelayTls::May, false},
      {"may", false, RelayTls::May, false},      {"ENCRYPT", false, RelayTls::Encrypt, false},
      {"Verify", true, RelayTls::Verify, false}, {"off", false, RelayTls::May, true},
      {"verify ", false, RelayTls::May, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.setting + "\" " + (c.serverHasTls ? "with" : "without") + " a certificate");
    bool unknown = !c.unknown;
    EXPECT_EQ(RelayTlsFromSettings(c.setting, c.serverHasTls, unknown), c.tls);
    EXPECT_EQ(unknown, c.unknown);
  }
}

// An exchanger's addresses of both families in one list: when one family
// cannot be reached the next address, of the other, takes the mail.
TEST_F(DeliverRemoteTest, Ipv6PeersAndFallbackToTheOtherFamily) {
  if (!testing_support::HasIpv6Loopback()) GTEST_SKIP() << testing_support::kNoIpv6Loopback;
  unsigned refusing4Port = 0, refusing6Port = 0;
  const int refusing4 = Listen(refusing4Port, false);
  const int refusing6 = Listen(refusing6Port, false, "::1");
  struct Case {
    const char* label;
    const char* downAddress;
    unsigned downPort;
    const char* upAddress;
  } cases[] = {
      {"IPv6 down, IPv4 up", "::1", refusing6Port, "127.0.0.1"},
      {"IPv4 down, IPv6 up", "127.0.0.1", refusing4Port, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHost accepts(kHappy, c.upAddress);
    resolver.peers = {{"mx", c.downAddress, c.downPort}, accepts.Peer("mx")};
    const DeliveryResult r = Deliver();
    EXPECT_EQ(r.outcome, DeliveryOutcome::Delivered) << r.detail;
    EXPECT_EQ(r.peer, std::string("mx [") + c.upAddress + "]") << "the log's name [address]";
    EXPECT_EQ(accepts.Received(), std::string(kConversation) + "QUIT\r\n");
  }
  close(refusing4);
  close(refusing6);
}

TEST_F(DeliverRemoteTest, NextPeerOnlyUntilMailFromIsAccepted) {
  unsigned refusingPort = 0;
  const int refusing = Listen(refusingPort, false);  // bound, not listening: connections are refused
  {
    ScriptedHost greetsBusy({{"421 busy\r\n"}});
    ScriptedHost defersMail({kHappy[0], kHappy[1], {"451 greylisted\r\n"}, {"250 reset\r\n"}, {"221 bye\r\n"}});
    ScriptedHost accepts(kHappy);
    resolver.peers = {
        {"down", "127.0.0.1", refusingPort}, greetsBusy.Peer("busy"), defersMail.Peer("grey"), accepts.Peer("good")};
    const DeliveryResult r = Deliver();
    EXPECT_EQ(r.outcome, DeliveryOutcome::Delivered);
    EXPECT_EQ(r.peer, "good [127.0.0.1]");
    EXPECT_EQ(accepts.Received(), std::string(kConversation) + "QUIT\r\n");
  }
  {
    ScriptedHost refusesRcpt({kHappy[0], kHappy[1], kHappy[2], {"450 not now\r\n"}, {"250 reset\r\n"}, {"221 bye\r\n"}});
    unsigned untouchedPort = 0;
    const int untouched = Listen(untouchedPort);  // nobody accepts: a connection would stay pending
    resolver.peers = {refusesRcpt.Peer("first"), {"second", "127.0.0.1", untouchedPort}};
    const DeliveryResult r = Deliver();
    EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
    EXPECT_EQ(r.peer, "first [127.0.0.1]");
    pollfd pending{untouched, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "once MAIL FROM is accepted, no other peer is tried";
    close(untouched);
  }
  resolver.peers = {{"down", "127.0.0.1", refusingPort}};
  const DeliveryResult r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_EQ(r.detail, "connection refused");
  close(refusing);
}

TEST_F(DeliverRemoteTest, SilentHostTimesOut) {
  ScriptedHost silent({});
  resolver.peers = {silent.Peer("slow")};
  const DeliveryResult r = Deliver(300);
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_EQ(r.detail, "timed out");
}

// The time-out holds for the whole reply of a step, not for each read: a
// host that trickles its greeting (a segment every 20 ms, never ending) is
// cut off once the reply has grown for longer than it may.
TEST_F(DeliverRemoteTest, TricklingHostIsCutOffPerStep) {
  ScriptedHost::Reply endless(60, "220-slow\r\n");  // some 1.2 s of it
  ScriptedHost trickler({endless});
  resolver.peers = {trickler.Peer("slow")};
  ConversationSettings settings = Settings(5000);
  settings.timeouts.replyGrowth = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const DeliveryResult r = DeliverRemote(job, resolver, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_EQ(r.detail, "reply not finished within 300 ms");
}

// A second message to the same exchanger goes over the open connection,
// with no new greeting; the host takes one connection only.
TEST_F(DeliverRemoteTest, SecondJobUsesTheOpenConnection) {
  ScriptedHost host({kHappy[0], kHappy[1], kHappy[2], kHappy[3], kHappy[4], kHappy[5], kHappy[2], kHappy[3],
                     kHappy[4], {"250 queued as 8\r\n"}, {"221 bye\r\n"}});
  resolver.peers = {host.Peer("mx")};
  const ConversationSettings keep = Settings(5000, true);
  EXPECT_EQ(DeliverRemote(job, resolver, keep).detail, "250 queued as 7");
  EXPECT_EQ(DeliverRemote(job, resolver, keep).detail, "250 queued as 8");
  CloseIdleConnections();
  const std::string body = std::string(kConversation).substr(std::string("HELO relay.example\r\n").size());
  EXPECT_EQ(host.Received(), std::string(kConversation) + body + "QUIT\r\n");
}

// An exchanger with all the connections it may have now is not waited for:
// the job comes back at once, marked so that the message waits in the
// queue, and no later exchanger takes its mail instead.
TEST_F(DeliverRemoteTest, AFullExchangerIsNotWaitedForNorPassedOver) {
  ScriptedHost host(kHappy);
  ScriptedHost backup(kHappy);
  resolver.peers = {host.Peer("mx"), backup.Peer("backup")};
  const std::string destination = "127.0.0.1:" + std::to_string(resolver.peers[0].port);
  std::optional<DestinationSlot> first = AcquireDestinationSlot(destination, 10);
  std::optional<DestinationSlot> second = AcquireDestinationSlot(destination, 10);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(AcquireDestinationSlot(destination, 10)) << "a new exchanger starts at two";
  const auto start = std::chrono::steady_clock::now();
  DeliveryResult r = Deliver();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_EQ(r.waitingFor, destination);
  EXPECT_EQ(r.detail, "no free connection to " + destination + " (RelayDestinationConcurrency 10)");
  EXPECT_TRUE(backup.Received().empty());
  second.reset();
  r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Delivered);
  EXPECT_EQ(r.waitingFor, "");
  EXPECT_EQ(OpenConnectionsTo(destination), 1) << "only the slot still held: the delivery gave its own back";
}

// Slow start: an exchanger may have two connections at first, one more
// for each transaction it completes in good time, up to the ceiling; any
// trouble takes it back to two. Checked by taking slots as a worker would.
TEST(DestinationLimit, GrowsWithCompletedTransactionsAndFallsBackOnTrouble) {
  enum class Event { None, Completed, Troubled };
  struct Step {
    const char* label;
    Event event;
    int ceiling;
    int limit;
  };
  const Step steps[] = {
      {"a new exchanger", Event::None, 4, 2},
      {"one transaction completed", Event::Completed, 4, 3},
      {"another", Event::Completed, 4, 4},
      {"capped at the ceiling", Event::Completed, 4, 4},
      {"a lower ceiling caps the limit at once", Event::None, 3, 3},
      {"a time-out, cut connection or slow reply", Event::Troubled, 4, 2},
      {"growing again", Event::Completed, 4, 3},
      {"a ceiling below the start", Event::Troubled, 1, 1},
  };
  const std::string destination = "192.0.2.1:25";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.event != Event::None) {
      std::optional<DestinationSlot> slot = AcquireDestinationSlot(destination, step.ceiling);
      ASSERT_TRUE(slot);
      step.event == Event::Completed ? slot->Completed() : slot->Troubled();
    }
    EXPECT_EQ(DestinationLimit(destination, step.ceiling), step.limit);
    std::vector<DestinationSlot> held;
    while (std::optional<DestinationSlot> slot = AcquireDestinationSlot(destination, step.ceiling)) {
      held.push_back(std::move(*slot));
    }
    EXPECT_EQ(static_cast<int>(held.size()), step.limit);
  }
}

// What a conversation tells its exchanger's limit, from 4: a transaction
// completed in good time, even one refused, grows it; a reply slower than
// the slow mark (though in time), a time-out or a cut connection takes it
// back to the start, whatever became of the mail.
TEST_F(DeliverRemoteTest, AConversationRaisesOrLowersItsExchangersLimit) {
  using Reply = ScriptedHost::Reply;
  struct Case {
    const char* label;
    std::vector<Reply> script;
    int limit;
  };
  const std::vector<Case> cases = {
      {"delivered promptly", kHappy, 5},
      {"refused promptly", {kHappy[0], kHappy[1], kHappy[2], {"550 no such user\r\n"}, {"250 reset\r\n"},
                            {"221 bye\r\n"}}, 5},
      {"a slow reply to the data",
       {kHappy[0], kHappy[1], kHappy[2], kHappy[3], kHappy[4], {"250 queued", " as 7\r\n"}, kHappy[6]}, 2},
      {"a greeting past its time", {std::vector<std::string>(40, "220-slow\r\n")}, 2},
      {"cut at RCPT", {kHappy[0], kHappy[1], kHappy[2], {kClose}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHost host(c.script);
    resolver.peers = {host.Peer("mx")};
    const std::string destination = "127.0.0.1:" + std::to_string(resolver.peers[0].port);
    for (int i = 0; i < 2; ++i) AcquireDestinationSlot(destination, 10)->Completed();
    ASSERT_EQ(DestinationLimit(destination, 10), 4);
    ConversationSettings settings = Settings(400);
    settings.timeouts.slowReply = std::chrono::milliseconds(10);
    DeliverRemote(job, resolver, settings);
    EXPECT_EQ(DestinationLimit(destination, 10), c.limit);
  }
}

TEST_F(DeliverRemoteTest, NoPeersOrNoDataFile) {
  resolver.reason = "domain there.test does not exist";
  resolver.permanentFailure = true;
  DeliveryResult r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Permanent);
  EXPECT_EQ(r.detail, "domain there.test does not exist");

  resolver.reason = "MX lookup for there.test failed";
  resolver.permanentFailure = false;
  r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_EQ(r.detail, "MX lookup for there.test failed");

  job.dataFile = "missing.in";
  resolver.asked.clear();
  r = Deliver();
  EXPECT_EQ(r.outcome, DeliveryOutcome::Temporary);
  EXPECT_TRUE(resolver.asked.empty()) << "nothing is looked up for a message that cannot be read";
}

TEST(SystemResolver, NumericDomainsAndRelayHostNeedNoLookup) {
  bool permanent = true;
  std::string why;
  for (const char* domain : {"127.0.0.2", "[127.0.0.2]"}) {
    const std::vector<RelayPeer> peers = MakeSystemResolver("")->PeersFor(domain, permanent, why);
    ASSERT_EQ(peers.size(), 1u) << domain;
    EXPECT_EQ(peers[0].name + " " + peers[0].address + ":" + std::to_string(peers[0].port),
              std::string(domain) + " 127.0.0.2:25");
    EXPECT_FALSE(permanent);
  }
  const std::vector<RelayPeer> smart = MakeSystemResolver("127.0.0.3:2525")->PeersFor("other.test", permanent, why);
  ASSERT_EQ(smart.size(), 1u);
  EXPECT_EQ(smart[0].address + ":" + std::to_string(smart[0].port), "127.0.0.3:2525");
  EXPECT_TRUE(MakeSystemResolver("smart.test:x")->PeersFor("other.test", permanent, why).empty());
  EXPECT_FALSE(permanent);
}

TEST(SystemResolver, Ipv6LiteralsAndSmartHostsNeedNoLookup) {
  struct Case {
    const char* relayHost;
    const char* domain;
    const char* peer;  // "address:port", or "" for none
    bool permanent;
  } cases[] = {
      {"", "[ipv6:::1]", "::1:25", false},  // RFC 5321 section 4.1.3
      {"", "[IPv6:2001:DB8:0::7]", "2001:db8::7:25", false},
      {"", "[ipv6:127.0.0.2]", "", true},  // the tag names an IPv6 address
      {"", "[x-tag:whatever]", "", true},
      {"[::1]:2525", "other.test", "::1:2525", false},
      {"[ipv6:::1]:2526", "other.test", "::1:2526", false},
      {"[::1]", "other.test", "::1:25", false},
      {"::1", "other.test", "::1:25", false},
      {"[::1]x", "other.test", "", false},
      {"[::1:25", "other.test", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("relay host \"") + c.relayHost + "\", domain " + c.domain);
    bool permanent = !c.permanent;
    std::string why;
    const std::vector<RelayPeer> peers = MakeSystemResolver(c.relayHost)->PeersFor(c.domain, permanent, why);
    EXPECT_EQ(permanent, c.permanent);
    if (*c.peer == '\0') {
      EXPECT_TRUE(peers.empty());
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address + ":" + std::to_string(peers[0].port), c.peer);
  }
}

}  // namespace
