// POP3 LIST with an argument looks at the one message it names: in a
// mailbox of many messages, the others' files are never stat'ed, so a
// message whose size cannot be read does not touch LIST n of another.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/account_tables.h"
#include "mailbox/mailbox_folder.h"
#include "mailbox/pop3_session.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "session_driver.h"

using namespace testing_support;

namespace {

std::set<std::string> g_stats;    // message paths whose size was read
std::string g_unreadable;         // this one's stat fails

bool CountStats(const char* op, const std::string& path) {
  if (std::string(op) != "stat") return false;
  g_stats.insert(path);
  return path == g_unreadable;
}

class Pop3List : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("registry.ini", "[Software\\Larkpost]\n");
    server.users.push_back(UserRecord{"", "BOB", HashPassword("pw"), ""});
    std::filesystem::create_directories("mail/BOB");
    for (int i = 0; i < kMessages; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "mail/BOB/20260101000000%03d_0001.in", i);
      Put(name, std::string(100 + i, 'x'));
    }
    g_stats.clear();
    platform::SetFileFaultHook(CountStats);
  }
  void TearDown() override { platform::SetFileFaultHook(nullptr); }
  static constexpr int kMessages = 200;
  ScopedTempDir dir;
  FakeServer server;
};

TEST_F(Pop3List, ListOfOneMessageReadsOnlyItsSize) {
  SessionDriver pop3(server, ConnectionKind::Pop3, ProcessPop3Read);
  ASSERT_EQ(pop3.Say("USER bob\r\n"), "+OK user accepted\r\n");
  ASSERT_EQ(pop3.Say("PASS pw\r\n"), "+OK welcome\r\n");
  std::vector<MailboxMessage> box = ListMailbox("BOB", false);
  ASSERT_EQ(box.size(), std::size_t{kMessages});
  g_unreadable = box[0].path;
  auto size = [&](int n) { return std::to_string(std::filesystem::file_size(box[static_cast<std::size_t>(n - 1)].path)); };
  g_stats.clear();

  struct Case {
    const char* label;
    const char* command;
    std::string reply;
    std::set<std::string> stats;
  } cases[] = {
      {"another message answers", "LIST 7\r\n", "+OK 7 " + size(7) + "\r\n", {box[6].path}},
      {"the last one", "LIST 200\r\n", "+OK 200 " + size(200) + "\r\n", {box[199].path}},
      {"the unreadable one reads as empty", "LIST 1\r\n", "+OK 1 0\r\n", {box[0].path}},
      {"none beyond the end, nothing read", "LIST 201\r\n", "-ERR message not found\r\n", {}},
      {"none at 0", "LIST 0\r\n", "-ERR message not found\r\n", {}},
  };
  for (const Case& c : cases) {
    g_stats.clear();
    EXPECT_EQ(pop3.Say(c.command), c.reply) << c.label;
    EXPECT_EQ(g_stats, c.stats) << c.label;
  }
  // The whole listing still reads every size.
  g_stats.clear();
  std::string all = pop3.Say("LIST\r\n", kMessages + 2);
  std::uintmax_t total = 0;
  for (std::size_t i = 1; i < box.size(); ++i) total += std::filesystem::file_size(box[i].path);
  EXPECT_EQ(all.substr(0, all.find("\r\n")), "+OK 200 " + std::to_string(total));
  EXPECT_EQ(g_stats.size(), std::size_t{kMessages});
}

}  // namespace
