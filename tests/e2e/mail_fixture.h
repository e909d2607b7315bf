// A running server that serves example.org with a few accounts, and a
// line-at-a-time SMTP client for it.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/wait.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base64_encode.h"
#include "server_fixture.h"

namespace e2e {

// Stored form of a popusers.ini line (text mode: CR CR LF).
inline std::string AccountLine(const std::string& name, const std::string& hash, const std::string& flags = "") {
  return "'" + name + "';'" + hash + "';'" + flags + "';''\r\r\n";
}
// An account no password opens.
inline std::string UserLine(const std::string& name, const std::string& flags = "") {
  return AccountLine(name, "00000000", flags);
}

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command: its standard output and exit status.
inline ShellRun RunShell(const std::string& command) {
  ShellRun run;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return run;
}

// Standard output of a shell command.
inline std::string Shell(const std::string& command) { return RunShell(command).out; }

// Runs a real client; standard error kept with its output so a failure
// shows the client's own words.
inline ShellRun RunClientShell(const std::string& command) { return RunShell(command + " 2>&1"); }

// A client that is not installed makes its test skip.
inline bool Installed(const std::string& program) {
  return RunClientShell("command -v " + program + " >/dev/null").status == 0;
}

// The hash the server stores for a password, from its own --hash-password:
// the Argon2id string, or with `legacy` the old 8-digit form (an account
// that a login upgrades).
inline std::string HashOf(const std::string& password, bool legacy = false) {
  static std::map<std::pair<std::string, bool>, std::string> known;
  auto it = known.find({password, legacy});
  if (it != known.end()) return it->second;
  std::string out = Shell("printf '%s\\n' '" + password + "' | ASAN_OPTIONS=detect_leaks=0 '" +
                          std::string(LARKPOST_BINARY) + "' --hash-password" + (legacy ? " --legacy" : ""));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (legacy) {
    EXPECT_EQ(out.size(), 8u) << out;
  } else {
    EXPECT_EQ(out.rfind("$argon2id$", 0), 0u) << out;
  }
  return known[{password, legacy}] = out;
}
inline std::string LegacyHashOf(const std::string& password) { return HashOf(password, true); }

// Whether a stored Argon2id string opens with the password, by libsodium's
// own check rather than the server's.
inline bool Argon2idOpens(const std::string& stored, const std::string& password) {
  return sodium_init() >= 0 && stored.rfind("$argon2id$", 0) == 0 &&
         crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}
// The stored hash of a popusers.ini line as the loader reads it: the second
// field between its quotes.
inline std::string HashField(const std::string& line) {
  std::size_t start = line.find("';'");
  std::size_t end = start == std::string::npos ? start : line.find("';'", start + 3);
  return end == std::string::npos ? "" : line.substr(start + 3, end - start - 3);
}

// RFC 4648 Base64 with padding, for Basic credentials.
using testing_support::Base64;

// Stored form of a message text: the server keeps every LF as CR LF, so a
// line sent ending CR LF is stored ending CR CR LF.
inline std::string Stored(const std::string& wire) {
  std::string out;
  for (char c : wire) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text Stored was given: the CR it added before each LF taken out.
inline std::string WireForm(const std::string& stored) {
  std::string out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
    out += stored[i];
  }
  return out;
}

class MailServerTest : public ::testing::Test {
 protected:
  // Seeds settings, domain.ini (example.org, mail.example.org) and the
  // accounts bob, carol and alice, then starts the server.
  void StartServer(const std::vector<std::string>& settings = {}) {
    server.SeedSettings(settings);
    server.WriteFile("domain.ini", "example.org\r\nmail.example.org\r\n");
    server.WriteFile("popusers.ini", UserLine("bob", "TO") + UserLine("carol") + UserLine("alice"), 0600);
    ASSERT_TRUE(server.Start());
  }
  // "250 OK" goes out once a message is durable; routing finishes a moment
  // later and says so in the log. True once `count` messages are routed.
  bool WaitForRouted(int count = 1) { return server.WaitForLogCount("Returned from data command...", count); }

  // Connects and reads the greeting.
  Client OpenSmtp(const std::string& from = "127.0.0.1") {
    Client c;
    EXPECT_TRUE(c.Connect(server.smtpPort, from));
    EXPECT_EQ(c.ReadLine(), "220 SMTP on Larkpost [1.0.0.1] .\r\n");
    return c;
  }

  // Sends one line and returns the one reply line.
  static std::string Say(Client& c, const std::string& line) {
    c.Send(line);
    return c.ReadLine();
  }

  // A whole message over one connection; returns the final reply.
  std::string SendMessage(const std::vector<std::string>& recipients, const std::string& body,
                          const std::string& from = "127.0.0.1") {
    Client c = OpenSmtp(from);
    Say(c, "HELO test\r\n");
    Say(c, "MAIL FROM:<sender@elsewhere.test>\r\n");
    for (const std::string& r : recipients) Say(c, "RCPT TO:<" + r + ">\r\n");
    Say(c, "DATA\r\n");
    c.Send(body + ".\r\n");
    std::string reply = c.ReadLine();
    Say(c, "QUIT\r\n");
    return reply;
  }

  // A real client that sends one message, and the subject it gives it.
  struct SendingClient {
    const char* client;
    std::string command;
    const char* subject;
  };
  // Runs each installed client in turn (a missing one is named and left
  // out): each must succeed and its message reach mail/bob/. `stored` gets
  // each message's file by its subject.
  void SendWithEach(const std::vector<SendingClient>& cases, std::map<std::string, std::string>* stored = nullptr) {
    int routed = 0;
    for (const SendingClient& c : cases) {
      SCOPED_TRACE(c.command);
      if (!Installed(c.client)) {
        std::cout << c.client << " is not installed, not tried\n";
        continue;
      }
      ShellRun run = RunClientShell(c.command);
      ASSERT_EQ(run.status, 0) << run.out;
      ASSERT_TRUE(WaitForRouted(++routed));
      std::string file;
      for (const std::string& name : Files("mail/bob")) {
        std::string text = server.ReadFile("mail/bob/" + name);
        if (text.find(std::string("Subject: ") + c.subject + "\r") != std::string::npos) file = text;
      }
      EXPECT_FALSE(file.empty()) << c.subject;
      if (stored) (*stored)[c.subject] = file;
    }
  }

  // Until pred holds (true) or the time is up (false): for the state the
  // server reaches on its own time, after its last reply or startup.
  template <class Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // File names in a folder of the server (sorted).
  std::vector<std::string> Files(const std::string& rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server.Path(rel), ec)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ServerProcess server;
};

}  // namespace e2e
