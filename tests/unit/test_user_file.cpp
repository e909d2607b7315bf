// popusers.ini as lines: the line parser, and the locked rewrite that every
// writer goes through, alone and with many writers at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/user_file.h"
#include "platform/paths.h"
#include "file_helpers.h"
#include "loop_helpers.h"

using namespace testing_support;

namespace {

std::string Fields(const std::optional<UserRecord>& user) {
  if (!user) return "none";
  return user->userName + "|" + user->passwordHash + "|" + user->flags + "|" + user->comment;
}

struct Stamp {
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim, st.st_mode & 07777};
}

bool SameStamp(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.mode == b.mode;
}

// Lines stored by the rewrite, without their CR CR LF.
std::vector<std::string> StoredLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = bytes.find("\r\r\n", start)) != std::string::npos; start = end + 3) {
    lines.push_back(bytes.substr(start, end - start));
  }
  return lines;
}

UserRecord Account(const std::string& name) { return {"", name, "0123abcd", ""}; }

}  // namespace

TEST(UserFileLine, ParsesFourQuotedFieldsAndKeepsTheNameAsStored) {
  struct Case {
    std::string line;
    std::string fields;  // name|hash|flags|comment, or none
  };
  const Case cases[] = {
      {"'Bob';'0123abcd';'TO';'a note'", "Bob|0123abcd|TO|a note"},
      {"'alice';'';'';''", "alice|||"},
      {"'a';;'b';;;'c';'d'", "a|b|c|d"},   // runs of ';' give no empty fields
      {"'a';'b';'c';'d';'e'", "a|b|c|d"},  // more fields: the first four
      {"'a';'b';'c';'d'\r\n", "a|b|c|d"},  // a line end is a separator too
      {"'a'\r'b';'c';'d'", "a|b|c|d"},     // so is a lone CR
      {"x;'b';'c';'d'", "|b|c|d"},         // too short to unquote: empty
      {"abc;'b';'c';'d'", "b|b|c|d"},      // first and last character dropped
      {";'a';'b';'c';'d';", "a|b|c|d"},    // leading and trailing ';'
      {"'a';'b';'c'", "none"},             // three fields
      {"", "none"},
      {";;;;\r\n", "none"},
      {"hand edit; not an account", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(ParseUserLine(c.line)), c.fields) << testing::PrintToString(c.line);
  // What the rewrite stores reads back as the record it was made from.
  UserRecord user{"TO", "Mixed.Case", "ffffffff", "x y"};
  EXPECT_EQ(Fields(ParseUserLine(FormatUserLine(user))), Fields(user));
  EXPECT_EQ(MakeUserLine(user).text, "'Mixed.Case';'ffffffff';'TO';'x y'");
}

class UserFileTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::SetFileFaultHook(nullptr); }
  ScopedTempDir dir_;
};

TEST_F(UserFileTest, LinesReadAsTextsAndUntouchedLinesKeepTheirBytes) {
  const std::string alice = "'alice';'h1';'TO';''\r\r\n";
  const std::string hand = "hand edit; not an account\r\n";  // CR LF on disk: an editor's
  const std::string bob = "'Bob';'h2';'';'note'\n";
  const std::string blank = "\r\r\n";
  const std::string carol = "'carol';'h3';'';''";  // the last line, unended
  Put("popusers.ini", alice + hand + bob + blank + carol);

  UserFileLines seen;
  ASSERT_EQ(EditUserFile([&](UserFileLines& lines) {
              seen = lines;
              return AppendAccount(lines, Account("dave"));
            }),
            UserFileEditResult::Written);
  ASSERT_EQ(seen.size(), 5u);
  const char* texts[] = {"'alice';'h1';'TO';''", "hand edit; not an account", "'Bob';'h2';'';'note'", "",
                         "'carol';'h3';'';''"};
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].text, texts[i]) << i;
  EXPECT_EQ(Fields(seen[0].account), "alice|h1|TO|");
  EXPECT_EQ(Fields(seen[1].account), "none");
  EXPECT_EQ(Fields(seen[2].account), "Bob|h2||note");
  EXPECT_EQ(Fields(seen[3].account), "none");
  EXPECT_EQ(Fields(seen[4].account), "carol|h3||");

  // The unended line gains the stored line end, so dave starts a line of
  // his own; every other line is as it was.
  const std::string dave = "'dave';'0123abcd';'';''\r\r\n";
  EXPECT_EQ(Slurp("popusers.ini"), alice + hand + bob + blank + carol + "\r\r\n" + dave);
  EXPECT_EQ(ModeOf("popusers.ini"), 0600u);
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});

  // Removal matches the name ignoring case; moving a line keeps its bytes.
  ASSERT_EQ(EditUserFile([](UserFileLines& lines) { return RemoveFirstAccount(lines, "ALICE"); }),
            UserFileEditResult::Written);
  EXPECT_EQ(Slurp("popusers.ini"), hand + bob + blank + carol + "\r\r\n" + dave);
  ASSERT_EQ(EditUserFile([](UserFileLines& lines) {
              std::swap(lines.front(), lines.back());
              return true;
            }),
            UserFileEditResult::Written);
  EXPECT_EQ(Slurp("popusers.ini"), dave + bob + blank + carol + "\r\r\n" + hand);
}

TEST_F(UserFileTest, RemoveFirstAccountTakesOnlyTheFirstOfTheName) {
  Put("popusers.ini", "'ann';'1';'';''\r\r\n'Bob';'2';'';''\r\r\n'BOB';'3';'';''\r\r\n");
  EXPECT_EQ(EditUserFile([](UserFileLines& lines) { return RemoveFirstAccount(lines, "bob"); }),
            UserFileEditResult::Written);
  EXPECT_EQ(Slurp("popusers.ini"), "'ann';'1';'';''\r\r\n'BOB';'3';'';''\r\r\n");
  // A name that is only part of another, or in no line, removes nothing.
  UserFileLines lines{MakeUserLine(Account("bobby")), {"bob", std::nullopt}};
  EXPECT_FALSE(RemoveFirstAccount(lines, "bob"));
  EXPECT_EQ(lines.size(), 2u);
}

TEST(UserFileEdits, AppendNewAccountAddsOnlyANameNoLineHoldsInAnyCase) {
  UserFileLines lines{MakeUserLine(Account("Bob")), {"'bobby'", std::nullopt}};
  EXPECT_FALSE(AppendNewAccount(lines, Account("BOB")));
  EXPECT_FALSE(AppendNewAccount(lines, Account("bob")));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(AppendNewAccount(lines, Account("bobby"))) << "a text line without an account names nobody";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back().account->userName, "bobby");
}

TEST_F(UserFileTest, DeclinedAndRefusedEditsWriteNothing) {
  const std::string before = "'ann';'1';'';''\r\r\nhand\n";
  Put("popusers.ini", before);
  ASSERT_EQ(::chmod("popusers.ini", 0640), 0);  // a rewrite would make it 0600
  const Stamp stamp = StampOf("popusers.ini");

  EXPECT_EQ(EditUserFile([](UserFileLines& lines) { return RemoveFirstAccount(lines, "nobody"); }),
            UserFileEditResult::Unchanged);
  // A declined edit may well have changed the lines it was given.
  EXPECT_EQ(EditUserFile([](UserFileLines& lines) {
              lines.clear();
              return false;
            }),
            UserFileEditResult::Unchanged);

  UserRecord long_comment = Account("x");
  long_comment.comment.assign(300, 'c');
  UserRecord semicolon = Account("a;b");
  const UserFileLine refused[] = {
      MakeUserLine(semicolon),
      MakeUserLine(long_comment),
      {"two\nlines", std::nullopt},
      {std::string("nul\0", 4), std::nullopt},
      // A text that may be stored, but names an account that may not.
      {"'ok';'1';'';''", UserRecord{"", "ok\r", "1", ""}},
  };
  for (const UserFileLine& line : refused) {
    EXPECT_EQ(EditUserFile([&](UserFileLines& lines) {
                lines.insert(lines.begin(), MakeUserLine(Account("fine")));
                lines.push_back(line);
                return true;
              }),
              UserFileEditResult::Refused)
        << testing::PrintToString(line.text);
  }
  EXPECT_EQ(Slurp("popusers.ini"), before);
  EXPECT_TRUE(SameStamp(StampOf("popusers.ini"), stamp));
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});
}

bool RefuseRename(const char* op, const std::string&) { return std::string(op) == "rename"; }

TEST_F(UserFileTest, AFailedReplaceLeavesTheFileAsItWas) {
  Put("popusers.ini", "'ann';'1';'';''\r\r\n");
  platform::SetFileFaultHook(RefuseRename);
  EXPECT_EQ(EditUserFile([](UserFileLines& lines) { return AppendAccount(lines, Account("bob")); }),
            UserFileEditResult::Failed);
  platform::SetFileFaultHook(nullptr);
  EXPECT_EQ(Slurp("popusers.ini"), "'ann';'1';'';''\r\r\n");
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});
}

TEST_F(UserFileTest, AMissingFileIsCreatedPrivate) {
  const mode_t umask_before = ::umask(0);  // nothing the umask allows is added
  EXPECT_EQ(EditUserFile([](UserFileLines& lines) { return !lines.empty(); }), UserFileEditResult::Unchanged);
  EXPECT_EQ(Slurp("popusers.ini"), "");
  EXPECT_EQ(ModeOf("popusers.ini"), 0600u);
  ASSERT_EQ(::unlink("popusers.ini"), 0);

  EXPECT_EQ(EditUserFile([](UserFileLines& lines) {
              return AppendAccount(lines, {"T", "Alice", "0123abcd", ""});
            }),
            UserFileEditResult::Written);
  ::umask(umask_before);
  EXPECT_EQ(Slurp("popusers.ini"), "'Alice';'0123abcd';'T';''\r\r\n");
  EXPECT_EQ(ModeOf("popusers.ini"), 0600u);

  // A file whose name differs in letter case is the file.
  ASSERT_EQ(::rename("popusers.ini", "PopUsers.INI"), 0);
  EXPECT_EQ(EditUserFile([](UserFileLines& lines) { return AppendAccount(lines, Account("bob")); }),
            UserFileEditResult::Written);
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"PopUsers.INI"});
  EXPECT_EQ(StoredLines(Slurp("PopUsers.INI")).size(), 2u);
}

// The point of the lock: processes and threads appending at once lose no
// line and add none twice, and a reader only ever sees whole files.
TEST_F(UserFileTest, ConcurrentWritersInProcessesAndThreadsLoseNoLine) {
  constexpr int kProcesses = 3, kThreads = 3, kEach = 10;
  auto name = [](int process, int thread, int i) {
    return "u" + std::to_string(process) + "_" + std::to_string(thread) + "_" + std::to_string(i);
  };
  // Every writer runs the same threads; process 0 is this one.
  auto write_all = [&](int process) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          UserRecord user = Account(name(process, t, i));
          if (EditUserFile([&](UserFileLines& lines) { return AppendAccount(lines, user); }) !=
              UserFileEditResult::Written) {
            ok = false;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return ok.load();
  };

  // The children fork before this process has threads of its own.
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(write_all(p) ? 0 : 1);
    children.push_back(pid);
  }
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      std::string bytes = Slurp("popusers.ini");
      std::vector<std::string> lines = StoredLines(bytes);
      std::size_t whole = 0;
      for (const std::string& line : lines) whole += line.size() + 3;
      if (whole != bytes.size()) ++torn;
    }
  });
  EXPECT_TRUE(write_all(0));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  writing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  std::map<std::string, int> counts;
  for (const std::string& line : StoredLines(Slurp("popusers.ini"))) ++counts[line];
  std::size_t expected = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(counts[FormatUserLine(Account(name(p, t, i)))], 1) << name(p, t, i);
        ++expected;
      }
    }
  }
  EXPECT_EQ(counts.size(), expected);
  EXPECT_EQ(platform::ListFiles(".", "*"), std::vector<std::string>{"popusers.ini"});
}
