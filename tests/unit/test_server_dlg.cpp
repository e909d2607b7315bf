// The main window object in process: its connection table, connection list
// and busy display as clients come and go.
#include <gtest/gtest.h>

#include <fstream>

#include "app/server_dlg.h"
#include "loop_helpers.h"
#include "platform/settings_store.h"

using namespace testing_support;

namespace {

class ServerDlgTest : public ::testing::Test {
 protected:
  void StartWith(const std::string& extra) {
    smtp = FreeLoopbackPort();
    daytime = FreeLoopbackPort();
    std::ofstream ini("registry.ini");
    ini << "[Software\\Larkpost]\nDaytimeEnabled=TRUE\nDayTimePort=" << daytime
        << "\nPop3Port=" << FreeLoopbackPort() << "\nSmtpPort=" << smtp << "\n" << extra;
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
