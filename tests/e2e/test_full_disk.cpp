// A full disk with the real binary: the spool on a small file system of
// its own (root only, skipped otherwise). A message accepted while there
// was just room for it, but not for what routing writes, waits in the spool
// and is routed at the next reload once there is room again, no restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mail_fixture.h"

using namespace e2e;

namespace {

constexpr std::size_t kPage = 4096;

class FullDisk : public MailServerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::filesystem::create_directories(server.Path("mail"));
    // A mount namespace of this thread's own (the server started from it
    // inherits it): the small file system is seen by no one else and goes
    // with the process, whatever becomes of the test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    // tmpfs counts whole pages: every small file takes exactly one.
    if (::mount("larkpost-test", server.Path("mail").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    server.Stop();
    if (mounted_) ::umount2(server.Path("mail").c_str(), MNT_DETACH);
  }

  // Fills the file system with one-page files but for `free_pages`.
  void FillLeaving(int free_pages) {
    std::filesystem::create_directories(server.Path("mail/filler"));
    const std::string page(kPage, 'f');
    for (int i = 0;; ++i) {
      std::string path = server.Path("mail/filler/" + std::to_string(i));
      std::ofstream out(path, std::ios::binary);
      out.write(page.data(), static_cast<std::streamsize>(page.size()));
      out.close();
      if (!out || std::filesystem::file_size(path) != kPage) {
        std::filesystem::remove(path);
        fillers_ = i;
        break;
      }
    }
    for (int i = 0; i < free_pages; ++i)
      std::filesystem::remove(server.Path("mail/filler/" + std::to_string(--fillers_)));
  }
  void EmptyFiller() { std::filesystem::remove_all(server.Path("mail/filler")); }

  std::string Header() const {
    for (const std::string& name : Files("mail")) {
      if (name.ends_with(".mhd")) return server.ReadFile("mail/" + name);
    }
    return "";
  }

  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace

TEST_F(FullDisk, MessageLeftByRoutingIsRoutedAtTheNextReloadOnceThereIsRoom) {
  StartServer();
  // Room for the envelope and the data, none for the relay's new envelope.
  FillLeaving(2);
  ASSERT_EQ(SendMessage({"bob@example.org", "far@remote.test"}, "Subject: full\r\n\r\nbody\r\n"), "250 OK\r\n");
  ASSERT_TRUE(server.WaitForLog("WARNING! Could not process NewMail"));
  EXPECT_TRUE(Header().starts_with("1\r")) << "kept as received";

  EmptyFiller();
  ::kill(server.Pid(), SIGHUP);
  ASSERT_TRUE(server.WaitForLog("Routing again a message left in the spool: "));
  ASSERT_TRUE(Eventually([&] { return Header().starts_with("2\r"); })) << "routed: only the remote recipient left";
  std::vector<std::string> mailbox = Files("mail/bob");
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(WithoutReceived(server.ReadFile("mail/bob/" + mailbox[0])), "Subject: full\r\r\n\r\r\nbody\r\r\n.\r\r\n");
  for (const std::string& name : Files("mail")) {
    // The relay's pass may be under way, with its scratch envelope.
    EXPECT_TRUE(name.ends_with(".mhd") || name.ends_with(".in") || name.ends_with(".tmp")) << name;
  }
  EXPECT_TRUE(Files("mail/unknown").empty());

  // The next reload finds nothing left to route.
  ::kill(server.Pid(), SIGHUP);
  SendMessage({"bob@example.org"}, "Subject: after\r\n\r\nbody\r\n");
  EXPECT_EQ(server.CountLog("Routing again a message left in the spool: "), 1);
  EXPECT_EQ(Files("mail/bob").size(), 2u);
}
