// The main window object in process: its connection table, connection list
// and busy display as clients come and go.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "app/server_dlg.h"
#include "core/log.h"
#include "core/user_file.h"
#include "platform/settings_store.h"
#include "platform/window_thread.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

class ServerDlgTest : public ::testing::Test {
 protected:
  void StartWith(const std::string& extra) {
    smtp = FreeLoopbackPort();
    daytime = FreeLoopbackPort();
    std::ofstream ini("registry.ini");
    ini << "[Software\\Larkpost]\nDaytimeEnabled=TRUE\nDayTimePort=" << daytime << "\nPop3Port=" << FreeLoopbackPort()
        << "\nSmtpPort=" << smtp << "\n"
        << extra;
    ini.close();
    dlg = std::make_unique<CServerDlg>();
    dlg->busyDisplayChanged = [this] { titles.push_back(dlg->Title()); };
    dlg->OnInitDialog();
    titles.clear();
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
    dlg.reset();
  }
  int Connect(int port, const char* from) {
    int fd = ConnectLoopback(port, from);
    fds.push_back(fd);
    return fd;
  }

  ScopedTempDir dir;
  std::unique_ptr<CServerDlg> dlg;
  std::vector<std::string> titles;
  std::vector<int> fds;
  int smtp = 0, daytime = 0;
};

}  // namespace

TEST_F(ServerDlgTest, LaterRecordsMoveDownWhenAClientLeaves) {
  StartWith("");
  int first = Connect(smtp, "127.0.0.2");
  ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().size() == 1; }));
  Connect(smtp, "127.0.0.3");
  ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().size() == 2; }));
  EXPECT_EQ(dlg->ConnectionList().size(), 2u);

  ::close(first);
  fds.erase(fds.begin());
  ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().size() == 1; }));
  EXPECT_EQ(dlg->Connections()[0].peerAddress, "127.0.0.3");
  ASSERT_EQ(dlg->ConnectionList().size(), 1u);
  EXPECT_EQ(dlg->ConnectionList()[0].find("IP 127.0.0.3 on port "), 0u);
  EXPECT_NE(dlg->ConnectionList()[0].find("(Smtp)"), std::string::npos);
  EXPECT_EQ(dlg->Connections()[0].loginName, "unknown");
  EXPECT_EQ(dlg->Connections()[0].state, 0);
}

TEST_F(ServerDlgTest, BusyDisplayFollowsTheConnectionListWhenShowBusyIsTrue) {
  StartWith("ShowBusy=TRUE\n");
  EXPECT_EQ(dlg->Title(), "Larkpost 1.0.0.1");
  int fd = Connect(smtp, "127.0.0.1");
  ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().size() == 1; }));
  EXPECT_EQ(dlg->Title(), "Larkpost 1.0.0.1 (busy)");
  EXPECT_EQ(dlg->IconId(), kBusyIcon);
  ::close(fd);
  fds.clear();
  ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().empty(); }));
  EXPECT_EQ(dlg->Title(), "Larkpost 1.0.0.1");
  EXPECT_EQ(dlg->IconId(), kIdleIcon);

  // Daytime is accepted and closed in one step: busy, then idle at once.
  titles.clear();
  Connect(daytime, "127.0.0.1");
  ASSERT_TRUE(PumpUntil([&] { return titles.size() >= 2; }));
  EXPECT_EQ(titles, (std::vector<std::string>{"Larkpost 1.0.0.1 (busy)", "Larkpost 1.0.0.1"}));
  EXPECT_TRUE(dlg->Connections().empty());
}

TEST_F(ServerDlgTest, BusyDisplayStaysIdleUnlessShowBusyIsExactlyTrue) {
  for (const char* setting : {"ShowBusy=true\n", ""}) {
    StartWith(setting);
    Connect(smtp, "127.0.0.1");
    ASSERT_TRUE(PumpUntil([&] { return dlg->Connections().size() == 1; }));
    EXPECT_EQ(dlg->Title(), "Larkpost 1.0.0.1") << setting;
    EXPECT_EQ(dlg->IconId(), kIdleIcon) << setting;
    EXPECT_TRUE(titles.empty()) << setting;
    for (int fd : fds) ::close(fd);
    fds.clear();
    dlg.reset();
  }
}

// The edit runs on a thread of its own, since it may wait for another
// writer's lock; its answer comes later on the window thread, and a failure
// is logged.
TEST_F(ServerDlgTest, UserFileChangesRunOffTheWindowThreadAndAnswerOnIt) {
  StartWith("");
  // Texts reach listeners on the log's own thread, in the order logged.
  std::mutex log_mutex;
  int failures_logged = 0;
  int listener = AddLogListener([&](const std::string& text) {
    std::lock_guard<std::mutex> hold(log_mutex);
    if (text == "写入用户文件失败!") ++failures_logged;
  });
  auto failures = [&] {
    std::lock_guard<std::mutex> hold(log_mutex);
    return failures_logged;
  };
  struct Answer {
    bool edit_on_window_thread = true;
    bool then_on_window_thread = false;
    std::optional<UserFileEditResult> result;
  };
  auto change = [&](Answer& answer) {
    dlg->ChangeUserFile(
        [&answer](UserFileLines& lines) {
          answer.edit_on_window_thread = platform::OnWindowThread();
          return AppendAccount(lines, {"", "bob", "0123abcd", ""});
        },
        [&answer](UserFileEditResult result) {
          answer.then_on_window_thread = platform::OnWindowThread();
          answer.result = result;
        });
    EXPECT_FALSE(answer.result.has_value());  // never within the call
    EXPECT_TRUE(PumpUntil([&] { return answer.result.has_value(); }));
  };

  Answer written;
  change(written);
  EXPECT_EQ(written.result, UserFileEditResult::Written);
  EXPECT_FALSE(written.edit_on_window_thread);
  EXPECT_TRUE(written.then_on_window_thread);
  EXPECT_EQ(Slurp("popusers.ini"), "'bob';'0123abcd';'';''\r\r\n");

  // A folder where the file should be: it can be neither locked nor read.
  ASSERT_EQ(::unlink("popusers.ini"), 0);
  ASSERT_EQ(::mkdir("popusers.ini", 0700), 0);
  Answer failed;
  change(failed);
  EXPECT_EQ(failed.result, UserFileEditResult::Failed);
  // Logged once, and not for the edit that was written, which came first.
  EXPECT_TRUE(PumpUntil([&] { return failures() > 0; }));
  EXPECT_EQ(failures(), 1);
  RemoveLogListener(listener);
}
