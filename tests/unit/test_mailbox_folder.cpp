// An account's mailbox on disk: its folder is the one path resolution
// finds (exact name, else the case variant lowest in byte order), and the
// messages are its ".in" files in arrival order, afresh after each change.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mailbox/mailbox_folder.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "loop_helpers.h"

namespace {

using testing_support::Put;
using testing_support::ScopedTempDir;

TEST(MailboxFolder, TheAccountFolderIsTheOnePathResolutionFinds) {
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;  // plain files in mail/
    std::string login;
  } cases[] = {
      {{"bob"}, {}, "BOB"},
      {{"BOB", "bob"}, {}, "BOB"},
      {{"bOb", "boB", "bob"}, {}, "BOB"},
      {{"bob"}, {"BOB"}, "BOB"},  // a file of the exact name wins, and is no mailbox
      {{"bob"}, {"Bob"}, "BOB"},  // so does a file that is the lowest variant
      {{"carol"}, {}, "BOB"},     // none at all
      {{"u1", "u10", "U1x"}, {}, "U1"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    std::filesystem::create_directory("mail");
    for (const std::string& f : c.folders) {
      std::filesystem::create_directory("mail/" + f);
      Put("mail/" + f + "/20260101000000001_0001.in", f);
    }
    for (const std::string& f : c.files) Put("mail/" + f, "x");
    std::string resolved = platform::ResolvePath("mail/" + c.login);
    SharedListing box = ListMailboxNames(c.login);
    EXPECT_EQ(box->folder, resolved) << c.folders[0] << " for " << c.login;
    bool is_folder = std::filesystem::is_directory(resolved);
    ASSERT_EQ(box->names.size(), is_folder ? 1u : 0u) << resolved;
    if (is_folder) {
      EXPECT_EQ(testing_support::Slurp(box->Path(0)), resolved.substr(5));
    }
  }
}

TEST(MailboxFolder, OwnDeletionsAndChangesAreSeenAtOnce) {
  ScopedTempDir dir;
  std::filesystem::create_directories("mail/bob");
  for (const char* name : {"20260101000000001_0001.in", "20260101000000001_0002.in", ".hidden.in", "x.mhd"}) {
    Put(std::string("mail/bob/") + name, name);
  }
  std::vector<MailboxMessage> box = ListMailbox("BOB");
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].path, "mail/bob/20260101000000001_0001.in");
  EXPECT_EQ(box[1].size, 25);

  EXPECT_TRUE(RemoveMailboxMessage(box[0].path));
  box = ListMailbox("BOB");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].path, "mail/bob/20260101000000001_0002.in");

  Put("mail/bob/20260101000000001_0002.in", "grown in place, the folder untouched");
  Put("mail/bob/20250101000000001_0001.in", "earlier");
  box = ListMailbox("BOB");
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].path, "mail/bob/20250101000000001_0001.in");
  EXPECT_EQ(box[1].size, 36);
  std::string path;
  EXPECT_TRUE(MessagePath(*ListMailboxNames("BOB"), 2, path));
  EXPECT_EQ(path, box[1].path);
  EXPECT_FALSE(MessagePath(*ListMailboxNames("BOB"), 3, path));
  EXPECT_FALSE(MessagePath(*ListMailboxNames("BOB"), 0, path));
  EXPECT_TRUE(ListMailboxNames("../BOB")->names.empty());
}

}  // namespace

// UIDL ids: the file name without ".in" where it is a valid id (RFC 1939
// section 7: 1 to 70 characters 0x21-0x7E), else a stable hash, so that no
// id ever breaks the listing's line.
TEST(MailboxFolder, UniqueIdsAreFileNamesOrAStableHash) {
  const std::string seventy(70, 'a');
  struct Case {
    const char* label;
    std::string name;
    std::string id;  // empty: a "~" hash is expected
  } cases[] = {
      {"a name of ours", "20261219054733123_4567.in", "20261219054733123_4567"},
      {"placed beside another", "20261219054733123_4567_1.in", "20261219054733123_4567_1"},
      {"upper-case suffix", "m8.IN", "m8"},
      {"seventy characters", seventy + ".in", seventy},
      {"seventy-one characters", seventy + "b.in", ""},
      {"a blank", "hand made.in", ""},
      {"a byte above 0x7e", "caf\xc3\xa9.in", ""},
      {"looks like a hash", "~0123456789abcdef.in", ""},
      {"one character", "x.in", "x"},
  };
  for (const Case& c : cases) {
    std::string id = UniqueId(c.name);
    if (!c.id.empty()) {
      EXPECT_EQ(id, c.id) << c.label;
      continue;
    }
    EXPECT_EQ(id.size(), 17u) << c.label;
    EXPECT_EQ(id[0], '~') << c.label;
    EXPECT_EQ(UniqueId(c.name), id) << c.label << ": the same every time";
  }
  EXPECT_NE(UniqueId("hand made.in"), UniqueId("hand  made.in"));
}
