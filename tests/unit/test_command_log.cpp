/*
 * Checks that CommandForLog cuts whatever follows PASS or AUTH, also when the command stands on a
 * later line of the same buffer, and leaves other text such as PASSWORD x unchanged.
 */
#include <gtest/gtest.h>

#include "core/command_log.h"

TEST(CommandLog, SecretsNeverReachTheLog) {
  struct Case {
    std::string received, logged;
  } cases[] = {
      {"PASS secret\r\n", "PASS\r\n"},
      {"pass secret\r\n", "PASS\r\n"},
      {"AUTH PLAIN AGJvYgBwdw==\r\n", "AUTH\r\n"},
      {"USER bob\r\nPASS secret\r\n", "USER bob\r\nPASS\r\n"},
      {"PASS secret", "PASS"},
      {"PASSWORD x\r\n", "PASSWORD x\r\n"},  // not the command
      {"USER bob\r\n", "USER bob\r\n"},
      {"MAIL FROM:<a@b>\r\n", "MAIL FROM:<a@b>\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandForLog(c.received), c.logged) << c.received;
}
