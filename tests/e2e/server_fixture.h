// End-to-end fixture: a temporary server folder, a registry.ini with free
// loopback ports, the real binary started headless, its log read back, and
// plain loopback clients to speak the protocols byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "received_field.h"

namespace e2e {

using testing_support::ReceivedField;
using testing_support::WithoutReceived;

using namespace std::chrono_literals;

// A port for a server under test, free now and kept from other tests.
int FreePort();

class ServerProcess {
 public:
  // The server's folder is made inside `parent` (a folder of the test's
  // own, so that what lands beside the server folder can be seen).
  explicit ServerProcess(const std::string& parent = "/tmp");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Ports written by SeedSettings (fresh free ports per fixture).
  int smtpPort, pop3Port, daytimePort, telnetPort, webmailPort;

  // Writes registry.ini: the four first-start values with this fixture's
  // ports, then `extra` lines ("Name=text"), under [Software\Larkpost].
  // Unless `extra` names them, HeloName and RelayHost are set too, so that
  // the relay looks up no name: its smart host is a loopback port that
  // takes connections and never answers, so a relay pass waits there and
  // leaves the spool as routing left it.
  void SeedSettings(const std::vector<std::string>& extra = {});
  // The never-answering smart host of SeedSettings.
  int QuietRelayPort();
  void WriteFile(const std::string& rel, const std::string& bytes, int mode = 0644);
  std::string ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

  // Starts `larkpost --headless` in the folder and waits for the end of
  // startup ("Smtp-Relay thread started"). resource_limit_fd > 0 caps the
  // child's descriptor limit (soft and hard).
  bool Start(const std::vector<std::string>& args = {"--headless"}, long resource_limit_fd = 0);
  // Later starts run the server in a private mount namespace whose
  // /etc/resolv.conf is the given file, so its lookups go to a resolver of
  // the test's own (root only).
  void UseResolverConf(const std::string& path) { resolvConf_ = path; }
  // Later starts have this variable in their environment.
  void SetEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }
  // SIGTERM (or another signal) and wait; returns the exit status (or -1).
  int Stop(int signal_number = 15);
  // SIGKILL to the server's process group (each server has its own), then
  // waits for the server.
  void Kill();
  // Waits for the server to end on its own; its exit status, or -1 when it
  // is still running when the time is up.
  int WaitForExit(std::chrono::milliseconds timeout = 10s);
  bool Running() const { return pid_ > 0; }
  int Pid() const { return pid_; }

  // Log lines without their time stamps.
  std::vector<std::string> Log() const;
  std::string Stderr() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  // Until at least `count` lines hold the text.
  bool WaitForLogCount(const std::string& text, int count, std::chrono::milliseconds timeout = 5s) const;
  int CountLog(const std::string& text) const;
  bool HasLog(const std::string& text) const { return CountLog(text) > 0; }

 private:
  std::string dir_;
  int pid_ = -1;
  std::string resolvConf_;
  std::map<std::string, std::string> environment_;
  int quietRelayFd_ = -1;
  int quietRelayPort_ = 0;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;

  // Connects from bind_address (any 127.x.y.z) to 127.0.0.1:port, or, from
  // "::1", to [::1]:port; false when refused or not established within the
  // time.
  bool Connect(int port, const std::string& bind_address = "127.0.0.1", std::chrono::milliseconds timeout = 5s);
  int LocalPort() const;
  void Send(const std::string& bytes);
  // Reads exactly n bytes (less if the peer closes or time runs out).
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // Reads through the next LF.
  std::string ReadLine(std::chrono::milliseconds timeout = 5s);
  // Reads until the text ends with `tail`.
  std::string ReadUntil(const std::string& tail, std::chrono::milliseconds timeout = 5s);
  // Reads until the text ends with one of the tails.
  std::string ReadUntilAny(const std::vector<std::string>& tails, std::chrono::milliseconds timeout = 5s);
  // Whatever arrives within the time.
  std::string ReadFor(std::chrono::milliseconds time);
  // Reads until the peer closes; closed() tells whether it did.
  std::string ReadToClose(std::chrono::milliseconds timeout = 5s);
  bool PeerClosed() const { return peer_closed_; }
  void Close();
  // Closes with a reset instead of a FIN.
  void Reset();
  int Fd() const { return fd_; }

 private:
  int ReadSome(char* buf, std::size_t n, std::chrono::milliseconds timeout);
  int fd_ = -1;
  bool peer_closed_ = false;
};

}  // namespace e2e
