// A small SMTP server of our own for the relay tests: it listens on a
// loopback address (IPv4, or IPv6's ::1), answers each step from a script, and keeps every byte
// each conversation sent it. One conversation at a time, on its own thread;
// a conversation may hold several transactions.
// Given a certificate it offers STARTTLS (RFC 3207) and keeps what came
// after the handshake decrypted. Given an account it offers AUTH (RFC 4954)
// and checks PLAIN and LOGIN against it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace e2e {

struct SinkScript {
  std::string greeting = "220 sink.test ESMTP\r\n";
  std::string helo = "250 sink.test\r\n";
  // The reply to EHLO; empty: the HELO reply, which lists STARTTLS when the
  // sink has a certificate and TLS has not begun yet.
  std::string ehlo;
  // A PEM certificate chain and its key: with both, STARTTLS is offered.
  std::string tlsCertFile, tlsKeyFile;
  // The reply to STARTTLS instead of the 220 that starts the handshake.
  std::string starttls;
  // With a user, EHLO lists "AUTH " + authMechanisms, in clear too, so that
  // a client that would log in without TLS can be caught at it.
  std::string authUser, authPassword;
  std::string authMechanisms = "PLAIN LOGIN";
  std::string mail = "250 2.1.0 Ok\r\n";
  std::string rset = "250 2.0.0 Ok\r\n";
  // The reply to a RCPT line (as received, without its line end).
  std::function<std::string(const std::string&)> rcpt = [](const std::string&) { return "250 2.1.5 Ok\r\n"; };
  // After this many accepted RCPT in one transaction every further one
  // gets "452 4.5.3 Too many recipients" (0: no limit).
  std::size_t maxRecipients = 0;
  std::string data = "354 End data with <CR><LF>.<CR><LF>\r\n";
  std::string message = "250 2.0.0 Ok: queued\r\n";
  std::string quit = "221 2.0.0 Bye\r\n";
  // Hangs up after answering the data: one message per connection, as a
  // receiver that serves connections one at a time would want.
  bool closeAfterData = false;
  // A hostile sink: with a pause, the greeting never ends; "220-" lines
  // go out one byte per pause until the client hangs up. Such a sink holds
  // any number of conversations at once, each on a thread of its own.
  std::chrono::milliseconds trickle{0};
};

class SmtpSink {
 public:
  // Port 0: a free port of the test's own.
  explicit SmtpSink(const std::string& address = "127.0.0.2", SinkScript script = {}, int port = 0);
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // "address:port" ("[::1]:port" for IPv6), as the RelayHost setting takes it.
  std::string HostPort() const;

  // The bytes of each conversation so far, the one in progress last.
  std::vector<std::string> Conversations() const;
  // The TLS version of each conversation, "" for one held in clear.
  std::vector<std::string> TlsVersions() const;
  // The bytes of each transaction whose data was answered, from its MAIL
  // to its end of data, in the order they ended (several may share one
  // conversation).
  std::vector<std::string> Messages() const;
  // Waits until `count` transactions have had their data answered.
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` conversations have ended.
  bool WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const;
  // The most conversations that were open at one time.
  std::size_t MostAtOnce() const;

  // While held, the reply to the end of the data waits for Release().
  void HoldDataReply();
  bool WaitForHeldData(std::chrono::milliseconds timeout) const;
  void Release();

 private:
  void Serve();
  void Converse(int fd);
  void Converse(int fd, ssl_st*& ssl);
  void Trickle(int fd);
  // One accepted conversation, from its record to its end.
  void Hold(int fd);
  // Answers EHLO and STARTTLS; false when the conversation ends.
  bool Extended(const std::string& verb, int fd, ssl_st*& ssl);
  void Reply(int fd, ssl_st* ssl, const std::string& bytes);
  // The EHLO reply: the script's, or one built from what the sink offers.
  std::string EhloReply(const ssl_st* ssl) const;
  // The reply to an AUTH line, or to the response line of a login under way.
  std::string Auth(const std::string& line);
  bool WaitUnlessStopped();

  std::string address_;
  int port_ = 0;
  int listener_ = -1;
  SinkScript script_;
  ssl_ctx_st* tls_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> conversations_;
  std::vector<std::string> tlsVersions_;
  std::vector<std::string> messages_;
  std::size_t ended_ = 0;
  std::size_t open_ = 0, mostOpen_ = 0;
  bool hold_ = false, holding_ = false, stop_ = false;
  // The login of the conversation under way: what the next line answers.
  enum class AuthStep { None, PlainResponse, LoginUser, LoginPassword } authStep_ = AuthStep::None;
  std::string loginUser_;
  std::thread thread_;
  std::vector<std::thread> trickling_;  // the conversations of a trickling sink
};

}  // namespace e2e
