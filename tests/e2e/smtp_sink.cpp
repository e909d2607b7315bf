/*
 * Plays an SMTP server inside the test process, answering from a SinkScript and recording what
 * clients send. One thread runs Serve, which accepts a connection and passes it through Hold to
 * Converse before taking the next; only trickling scripts give each connection its own thread.
 * Converse splits the input into commands and message data, leaving EHLO and STARTTLS to Extended
 * and logins to Auth. The records, counts and the stop and hold flags are guarded by mutex_, and
 * changed_ wakes the WaitFor methods. The AUTH state has no lock, as only the Serve thread touches
 * it.
 */
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "base64_encode.h"
#include "server_fixture.h"
#include "test_ports.h"

namespace e2e {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

using testing_support::Base64;

// One send without a loop, enough for short replies; MSG_NOSIGNAL keeps a client that hung up from
// raising SIGPIPE.
void SendAll(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

}  // namespace

SmtpSink::SmtpSink(const std::string& address, SinkScript script, int port)
    : address_(address), port_(port), script_(std::move(script)) {
  if (port_ == 0) port_ = FreePort();
  listener_ = testing_support::ListenOn(address_, port_, 16);
  if (listener_ < 0) {
    throw std::runtime_error("sink cannot listen on " + HostPort());
  }
  // TLS needs both files; with either missing, tls_ stays null and STARTTLS is neither offered nor
  // accepted.
  if (!script_.tlsCertFile.empty() && !script_.tlsKeyFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, script_.tlsCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, script_.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The destructor does not run for a constructor that throws, so everything opened so far is
      // released by hand. SSL_CTX_free accepts null.
      SSL_CTX_free(tls_);
      ::close(listener_);
      throw std::runtime_error("sink cannot load " + script_.tlsCertFile);
    }
    // OpenSSL writes without MSG_NOSIGNAL: a client that hangs up must not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  // Started last, because Serve uses the listener, the script and tls_ without a lock.
  thread_ = std::thread([this] { Serve(); });
}

// stop_ changes under the mutex so that a thread about to wait cannot miss it. Serve is joined
// first because it is what adds to trickling_; the listener and tls_ go last, when no thread uses
// them any more.
SmtpSink::~SmtpSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  for (std::thread& conversation : trickling_) conversation.join();
  ::close(listener_);
  SSL_CTX_free(tls_);
}

// An IPv6 address is put in brackets to set its colons apart from the port: "::1" with port 2525
// gives "[::1]:2525".
std::string SmtpSink::HostPort() const {
  const bool v6 = address_.find(':') != std::string::npos;
  return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

std::vector<std::string> SmtpSink::Conversations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return conversations_;
}

std::vector<std::string> SmtpSink::TlsVersions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tlsVersions_;
}

// A message is recorded after its reply went out, so a client may be done before it shows up here;
// WaitForMessages closes that gap.
std::vector<std::string> SmtpSink::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool SmtpSink::WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

bool SmtpSink::WaitForEnded(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

// The peak of open connections. It can pass 1 only with a trickling script, since otherwise the
// next connection is accepted after the last one ended.
std::size_t SmtpSink::MostAtOnce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostOpen_;
}

// Has to be called before the end of the message arrives, as the flag is read at that moment. It
// stays in force until Release.
void SmtpSink::HoldDataReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

bool SmtpSink::WaitForHeldData(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return holding_; });
}

void SmtpSink::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
  }
  changed_.notify_all();
}

// True once released, false when the sink is being destroyed.
bool SmtpSink::WaitUnlessStopped() {
  // holding_ is announced under the same lock that the wait gives up, so a test that saw
  // WaitForHeldData succeed can call Release without it being missed.
  std::unique_lock<std::mutex> lock(mutex_);
  holding_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_ || stop_; });
  holding_ = false;
  return !stop_;
}

void SmtpSink::Serve() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The short timeout lets the loop look at stop_ about 20 times a second while no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Each connection gets its entries here. Without trickling, conversations run one at a time,
      // so back() is the current one wherever Converse and Extended use it.
      conversations_.emplace_back();
      tlsVersions_.emplace_back();
      mostOpen_ = std::max(mostOpen_, ++open_);
    }
    // A trickling conversation keeps no state of the sink's but its counts.
    if (script_.trickle.count() > 0) {
      trickling_.emplace_back([this, fd] { Hold(fd); });
    } else {
      // A client may have hung up in the middle of AUTH; without the reset, the next client's
      // first line would be taken for credentials.
      authStep_ = AuthStep::None;
      Hold(fd);
    }
  }
}

// The socket is closed before the counts change, so once WaitForEnded returns, the connections it
// counted are closed on this side.
void SmtpSink::Hold(int fd) {
  Converse(fd);
  ::close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    ++ended_;
  }
  changed_.notify_all();
}

void SmtpSink::Reply(int fd, ssl_st* ssl, const std::string& bytes) {
  if (ssl == nullptr) {
    SendAll(fd, bytes);
  } else {
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
  }
}

// A scripted reply wins. Otherwise offers are listed with "250-" on all but the last line: with
// TLS and a user set, STARTTLS comes as "250-" and AUTH as "250 ". After the handshake STARTTLS
// drops out, leaving AUTH alone.
std::string SmtpSink::EhloReply(const ssl_st* ssl) const {
  if (!script_.ehlo.empty()) return script_.ehlo;
  std::vector<std::string> offers;
  if (tls_ != nullptr && ssl == nullptr) offers.push_back("STARTTLS");
  if (!script_.authUser.empty()) offers.push_back("AUTH " + script_.authMechanisms);
  if (offers.empty()) return script_.helo;
  std::string reply = "250-sink.test\r\n";
  for (std::size_t i = 0; i < offers.size(); ++i)
    reply += (i + 1 < offers.size() ? "250-" : "250 ") + offers[i] + "\r\n";
  return reply;
}

// Takes one line of the login dialogue. The step is reset first, so each path ends the exchange
// unless it sets a new step, and a refused client has to begin again with AUTH.
std::string SmtpSink::Auth(const std::string& line) {
  const std::string ok = "235 2.7.0 Authentication successful\r\n";
  const std::string refused = "535 5.7.8 Authentication credentials invalid\r\n";
  const AuthStep step = authStep_;
  authStep_ = AuthStep::None;
  switch (step) {
    case AuthStep::PlainResponse:
      // The expected text is NUL, user, NUL, password: user "a" with password "b" are the bytes 00
      // 61 00 62, in base64 AGEAYg==. The NULs are added as characters because a literal "\0"
      // would append nothing.
      return line == Base64(std::string(1, '\0') + script_.authUser + '\0' + script_.authPassword) ? ok : refused;
    case AuthStep::LoginUser:
      loginUser_ = line;
      authStep_ = AuthStep::LoginPassword;
      return "334 UGFzc3dvcmQ6\r\n";  // "Password:"
    case AuthStep::LoginPassword:
      return loginUser_ == Base64(script_.authUser) && line == Base64(script_.authPassword) ? ok : refused;
    case AuthStep::None: break;
  }
  // "AUTH mechanism [initial-response]" (RFC 4954 section 4)
  const std::size_t space = line.find(' ', 5);
  // For "AUTH PLAIN abc" the second space is at 10, so the mechanism is the 5 characters from
  // position 5. With no second space, npos takes the rest of the line.
  const std::string mechanism = Lower(line.substr(5, space == std::string::npos ? space : space - 5));
  if (mechanism == "plain") {
    authStep_ = AuthStep::PlainResponse;
    // An initial response is handled by calling Auth again, which now finds PlainResponse and
    // checks it as if it had come on a line of its own.
    return space == std::string::npos ? "334 \r\n" : Auth(line.substr(space + 1));
  }
  if (mechanism == "login") {
    authStep_ = AuthStep::LoginUser;
    return "334 VXNlcm5hbWU6\r\n";  // "Username:"
  }
  return "504 5.5.4 Unrecognized authentication type\r\n";
}

// Returns false only when the handshake failed and the conversation must end. ssl is set by
// reference, so the caller goes on encrypted and frees it even after a failure.
bool SmtpSink::Extended(const std::string& verb, int fd, ssl_st*& ssl) {
  if (verb == "ehlo") {
    Reply(fd, ssl, EhloReply(ssl));
    return true;
  }
  // verb == "starttls"
  if (tls_ == nullptr || ssl != nullptr) {
    Reply(fd, ssl, "502 5.5.2 Error: command not recognized\r\n");
    return true;
  }
  // A scripted answer replaces the handshake, and the conversation goes on in plain text.
  if (!script_.starttls.empty()) {
    SendAll(fd, script_.starttls);
    return true;
  }
  SendAll(fd, "220 2.0.0 Ready to start TLS\r\n");
  timeval limit{10, 0};  // a client that never shakes hands
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssl = SSL_new(tls_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  tlsVersions_.back() = SSL_get_version(ssl);
  return true;
}

// Frees ssl whichever way the inner Converse returns; null is accepted. The descriptor is not
// closed by that and stays Hold's to close.
void SmtpSink::Converse(int fd) {
  ssl_st* ssl = nullptr;
  Converse(fd, ssl);
  SSL_free(ssl);
}

// One byte per pause of an endless multi-line greeting, until the client
// hangs up or the sink stops; what the client sends meanwhile is dropped.
void SmtpSink::Trickle(int fd) {
  const std::string line = "220-slow\r\n";
  for (std::size_t i = 0;; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (::send(fd, &line[i % line.size()], 1, MSG_NOSIGNAL) != 1) return;
    // The pause, ended early by the client's hang-up, so that the sink's
    // count of open conversations does not lag behind the client's.
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, static_cast<int>(script_.trickle.count())) > 0 && ::recv(fd, &byte, 1, 0) <= 0) return;
  }
}

void SmtpSink::Converse(int fd, ssl_st*& ssl) {
  if (script_.trickle.count() > 0) {
    Trickle(fd);
    return;
  }
  SendAll(fd, script_.greeting);
  std::string pending;  // received bytes not yet answered
  bool inData = false;
  std::size_t recipients = 0;  // accepted in this transaction
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Bytes that OpenSSL has already decrypted are invisible to poll, so SSL_pending is asked
    // first; otherwise pipelined commands could sit unanswered.
    int ready = ssl != nullptr && SSL_pending(ssl) > 0 ? 1 : ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conversations_.back().append(buf, static_cast<std::size_t>(n));
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // Answers everything complete in `pending`, since one read may bring several commands or only
    // part of one.
    for (;;) {
      if (inData) {
        // RFC 5321 section 4.1.1.4: the data ends with CR LF "." CR LF.
        std::size_t end = pending.find("\r\n.\r\n");
        // Data that begins with the dot line is an empty message, with no CR LF before it in
        // `pending`. Otherwise the 2 skips the CR LF that ends the last text line: in
        // "Hi\r\n.\r\nQUIT" the match is at 2, end becomes 4, and erasing 7 bytes leaves "QUIT".
        if (pending.starts_with(".\r\n"))
          end = 0;
        else if (end != std::string::npos)
          end += 2;
        if (end == std::string::npos) break;
        pending.erase(0, end + 3);
        inData = false;
        bool held;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          held = hold_;
        }
        if (held && !WaitUnlessStopped()) return;
        recipients = 0;
        Reply(fd, ssl, script_.message);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The message is cut from the transcript, from the last line starting with lower-case
          // "mail from:", or from the beginning if there is none. What is still pending came after
          // the final dot and is left out: with 300 bytes received, the line at 40 and 6 pending,
          // 300 - 6 - 40 = 254 bytes are kept.
          const std::string& all = conversations_.back();
          const std::size_t mail = all.rfind("\nmail from:");
          const std::size_t from = mail == std::string::npos ? 0 : mail + 1;
          messages_.push_back(all.substr(from, all.size() - pending.size() - from));
        }
        changed_.notify_all();
        if (script_.closeAfterData) return;
        continue;
      }
      std::size_t lf = pending.find("\r\n");
      if (lf == std::string::npos) break;
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 2);
      std::string verb = Lower(line.substr(0, 4));
      // Tested before the verbs, because during a login the line is a response even if it looks
      // like a command. Without a scripted user, AUTH falls through to the 502 below.
      if (authStep_ != AuthStep::None || (!script_.authUser.empty() && Lower(line.substr(0, 5)) == "auth ")) {
        Reply(fd, ssl, Auth(line));
      } else if (verb == "ehlo" || Lower(line) == "starttls") {
        // RFC 3207 section 5: nothing received before the handshake counts after it.
        if (verb != "ehlo") pending.clear();
        if (!Extended(verb == "ehlo" ? verb : "starttls", fd, ssl)) return;
      } else if (verb == "helo") {
        Reply(fd, ssl, script_.helo);
      } else if (verb == "mail" || verb == "rset") {
        recipients = 0;
        Reply(fd, ssl, verb == "mail" ? script_.mail : script_.rset);
      } else if (verb == "rcpt") {
        // Zero means no limit. Only accepted recipients count: with a limit of 2, refused ones use
        // up nothing, and after two 2xx replies the next gets 452 without asking the script.
        const std::string reply = script_.maxRecipients > 0 && recipients >= script_.maxRecipients
                                      ? "452 4.5.3 Too many recipients\r\n"
                                      : script_.rcpt(line);
        if (reply.starts_with("2")) ++recipients;
        Reply(fd, ssl, reply);
      } else if (verb == "data") {
        Reply(fd, ssl, script_.data);
        // Only a 3xx reply opens the data phase; after a refusal the next lines are commands
        // again.
        inData = script_.data.starts_with("3");
      } else if (verb == "quit") {
        Reply(fd, ssl, script_.quit);
        return;
      } else {
        Reply(fd, ssl, "502 5.5.2 Error: command not recognized\r\n");
      }
    }
  }
}

}  // namespace e2e
