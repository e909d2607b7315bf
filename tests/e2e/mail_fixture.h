// A running server that serves example.org with a few accounts, and a
// line-at-a-time SMTP client for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace e2e {

// Stored form of a popusers.ini line (text mode: CR CR LF).
inline std::string UserLine(const std::string& name, const std::string& flags = "") {
  return "'" + name + "';'00000000';'" + flags + "';''\r\r\n";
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
