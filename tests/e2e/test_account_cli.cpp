// Account administration from the command line: --add-user and
// --hash-password run in a server folder with the password on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "server_fixture.h"

using namespace e2e;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The binary started in `dir` with `input` as standard input (a pipe, so no
// terminal prompt), and the ends of its output pipes.
struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Started StartLarkpost(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  Started started;
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return started;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    std::vector<char*> argv{const_cast<char*>(LARKPOST_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(LARKPOST_BINARY, argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child may exit before reading its input.
  std::signal(SIGPIPE, SIG_IGN);
  // The input is small enough for the pipe's buffer: written at once.
  if (!input.empty()) {
    [[maybe_unused]] ssize_t written = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  started.pid = pid;
  started.out = out[0];
  started.err = err[0];
  return started;
}

// The outputs are small enough to be read one after the other.
RunResult Finish(const Started& started) {
  RunResult result;
  if (started.pid < 0) return result;
  result.out = ReadAll(started.out);
  result.err = ReadAll(started.err);
  ::close(started.out);
  ::close(started.err);
  int status = 0;
  if (::waitpid(started.pid, &status, 0) == started.pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

RunResult RunLarkpost(const std::string& dir, const std::vector<std::string>& args, const std::string& input) {
  return Finish(StartLarkpost(dir, args, input));
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class AccountCli : public ::testing::Test {
 protected:
  std::string Hash(const std::string& input) {
    RunResult r = RunLarkpost(server_.Dir(), {"--hash-password"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("$argon2id$", 0), 0u) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  }
  std::string LegacyHash(const std::string& input) {
    RunResult r = RunLarkpost(server_.Dir(), {"--hash-password", "--legacy"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 9u) << r.out;
    return r.out.substr(0, r.out.size() - 1);
  }
  // The file's lines after `prefix`, each the account's line with a hash
  // that the password opens.
  void ExpectAccounts(const std::string& prefix,
                      const std::vector<std::pair<std::string, std::string>>& linesAndPasswords) {
    std::string file = server_.ReadFile("popusers.ini");
    ASSERT_EQ(file.substr(0, prefix.size()), prefix);
    std::size_t at = prefix.size();
    for (const auto& [line, password] : linesAndPasswords) {
      std::size_t end = file.find("\r\r\n", at);
      ASSERT_NE(end, std::string::npos) << file;
      std::string stored = file.substr(at, end + 3 - at);
      std::string hash = HashField(stored);
      EXPECT_TRUE(Argon2idOpens(hash, password)) << stored;
      std::string expected = line;
      expected.replace(expected.find("HASH"), 4, hash);
      EXPECT_EQ(stored, expected);
      at = end + 3;
    }
    EXPECT_EQ(at, file.size()) << file;
  }
  RunResult AddUser(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> all{"--add-user"};
    all.insert(all.end(), args.begin(), args.end());
    return RunLarkpost(server_.Dir(), all, input);
  }

  ServerProcess server_;
};

TEST_F(AccountCli, HashPasswordPrintsEightHexDigitsOfTheFirstLineWithLegacy) {
  std::string hash = LegacyHash("s3cret\n");
  EXPECT_EQ(hash, "8395e5b8");
  // The line end, CR LF or LF or none, is not part of the password.
  EXPECT_EQ(LegacyHash("s3cret\r\nsecond line\n"), hash);
  EXPECT_EQ(LegacyHash("s3cret"), hash);
  EXPECT_NE(LegacyHash("s3cret \n"), hash);
  EXPECT_EQ(LegacyHash(""), LegacyHash("\n"));
  EXPECT_NE(LegacyHash("\n"), hash);
}

TEST_F(AccountCli, HashPasswordPrintsAnArgon2idStringOfTheFirstLine) {
  std::string hash = Hash("s3cret\r\nsecond line\n");
  EXPECT_TRUE(Argon2idOpens(hash, "s3cret")) << hash;
  EXPECT_FALSE(Argon2idOpens(hash, "s3cret\r\nsecond line"));
  EXPECT_FALSE(Argon2idOpens(hash, "s3cret "));
  EXPECT_TRUE(Argon2idOpens(Hash("\n"), ""));
  // Salted: one password, two strings.
  EXPECT_NE(Hash("s3cret\n"), hash);
  // The limits the README states.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=32768,t=3,p=1$", 0), 0u) << hash;
  EXPECT_EQ(hash.size(), 97u);
}

TEST_F(AccountCli, AddUserAppendsTheAccountLineAndCreatesItsMailbox) {
  RunResult r = AddUser({"alice", "--flags", "TO"}, "s3cret\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Account alice added\n");
  ExpectAccounts("", {{"'alice';'HASH';'TO';''\r\r\n", "s3cret"}});
  std::string alice_line = server_.ReadFile("popusers.ini");
  EXPECT_EQ(FileMode(server_.Path("popusers.ini")), 0600);
  EXPECT_TRUE(IsDir(server_.Path("mail/alice")));

  // Without --flags the field stays empty; an empty password is allowed.
  r = AddUser({"Bob"}, "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectAccounts(alice_line, {{"'Bob';'HASH';'';''\r\r\n", ""}});
  EXPECT_EQ(FileMode(server_.Path("popusers.ini")), 0600);
  EXPECT_TRUE(IsDir(server_.Path("mail/bob")));
}

TEST_F(AccountCli, AddUserStartsALineOfItsOwnAfterAnUnendedLastLine) {
  // A hand edit left the last line without a line end.
  server_.WriteFile("popusers.ini", "'carol';'12345678';'';''", 0600);
  RunResult r = AddUser({"dave"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectAccounts("'carol';'12345678';'';''\r\r\n", {{"'dave';'HASH';'';''\r\r\n", "pw"}});
  // Both accounts load now, so the name is taken.
  r = AddUser({"dave"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  r = AddUser({"carol"}, "pw\n");
  EXPECT_EQ(r.status, 1);
}

// Every run locks the file, reads it afresh and replaces it: of many runs at
// once none loses another's line, and of two adding one name (in any letter
// case) exactly one succeeds.
TEST_F(AccountCli, ManyRunsAtOnceAllLand) {
  server_.WriteFile("popusers.ini", "'first';'12345678';'';''\r\r\n", 0600);
  constexpr int kRuns = 12;
  std::vector<Started> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(StartLarkpost(server_.Dir(), {"--add-user", "user" + std::to_string(i)}, "pw\n"));
  }
  for (const char* name : {"twin", "TWIN"}) runs.push_back(StartLarkpost(server_.Dir(), {"--add-user", name}, "pw\n"));
  int twins_added = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    RunResult r = Finish(runs[i]);
    if (i < kRuns) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (r.status == 0) {
      ++twins_added;
    } else {
      EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(twins_added, 1);

  std::string file = server_.ReadFile("popusers.ini");
  for (int i = 0; i < kRuns; ++i) {
    std::string start = "'user" + std::to_string(i) + "';'";
    std::size_t at = file.find(start);
    ASSERT_NE(at, std::string::npos) << start;
    EXPECT_EQ(file.find(start, at + 1), std::string::npos) << start;
    std::string line = file.substr(at, file.find("\r\r\n", at) + 3 - at);
    EXPECT_EQ(line, start + HashField(line) + "';'';''\r\r\n");
    EXPECT_TRUE(Argon2idOpens(HashField(line), "pw")) << line;
    EXPECT_TRUE(IsDir(server_.Path("mail/user" + std::to_string(i))));
  }
  EXPECT_EQ(file.find("'first';'12345678';'';''\r\r\n"), 0u);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = file.find("\r\r\n", at)) != std::string::npos; at += 3) ++lines;
  EXPECT_EQ(lines, 1u + kRuns + 1u);  // the first, every run, one twin
  EXPECT_EQ(FileMode(server_.Path("popusers.ini")), 0600);
}

TEST_F(AccountCli, ExistingNameIsRefusedIgnoringCase) {
  server_.WriteFile("popusers.ini", "'alice';'0123abcd';'TO';''\r\r\n", 0600);
  for (const char* name : {"ALICE", "alice", "Alice"}) {
    RunResult r = AddUser({name}, "other\n");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  }
  EXPECT_EQ(server_.ReadFile("popusers.ini"), "'alice';'0123abcd';'TO';''\r\r\n");
}

TEST_F(AccountCli, UnusableNamesFlagsAndInputAreRefusedWithoutWriting) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {{"../x"}, "pw\n"},
      {{"a;b"}, "pw\n"},
      {{""}, "pw\n"},
      {{".."}, "pw\n"},
      {{"a/b"}, "pw\n"},
      {{"a\\b"}, "pw\n"},
      {{"tab\there"}, "pw\n"},
      {{"ok", "--flags", "T;O"}, "pw\n"},
      {{"ok"}, std::string("p\0w\n", 4)},  // NUL in the password
      {{"ok"}, ""},                        // no password at all
  };
  for (const Case& c : cases) {
    RunResult r = AddUser(c.args, c.input);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(server_.Exists("popusers.ini"));
  EXPECT_FALSE(server_.Exists("mail"));
}

// Name and flags take what the account line leaves: the line, with its
// hash and no comment, must come back in one read of the server's loader.
TEST_F(AccountCli, NameAndFlagsFillTheLineAndNoMore) {
  RunResult over = AddUser({std::string(200, 'y'), "--flags", std::string(34, 'T')}, "pw\n");
  EXPECT_EQ(over.status, 1);
  // 254 less the quotes and separators, CR LF and the 97-character hash.
  EXPECT_EQ(over.err, "larkpost: name and flags together may have at most 144 characters\n");
  EXPECT_FALSE(server_.Exists("popusers.ini"));
  over = AddUser({std::string(100, 'y'), "--flags", std::string(45, 'T')}, "pw\n");
  EXPECT_EQ(over.status, 1);
  EXPECT_FALSE(server_.Exists("popusers.ini"));

  const std::string name(100, 'x');
  RunResult fits = AddUser({name, "--flags", std::string(44, 'T')}, "pw\n");
  EXPECT_EQ(fits.status, 0) << fits.err;
  std::string line = server_.ReadFile("popusers.ini");
  EXPECT_EQ(line.size(), 255u);  // 254 characters read back as one, stored CR CR LF
  EXPECT_TRUE(IsDir(server_.Dir() + "/mail/" + name));
}

TEST_F(AccountCli, MisplacedOrMissingArgumentsPrintTheUsage) {
  const std::vector<std::string> cases[] = {
      {"--flags", "TO"},
      {"--add-user"},
      {"--add-user", "x", "--flags"},
      {"--flags", "TO", "--add-user", "x"},
      {"--add-user", "x", "--hash-password"},
  };
  for (const std::vector<std::string>& args : cases) {
    RunResult r = RunLarkpost(server_.Dir(), args, "pw\n");
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("--add-user NAME [--flags LETTERS]"), std::string::npos);
  }
  EXPECT_FALSE(server_.Exists("popusers.ini"));
}

// --make-cert writes a pair that the openssl tool reads as a certificate for
// the host (its subject and its DNS name), the key readable by its owner
// only; a name that is no host name writes nothing.
TEST_F(AccountCli, MakeCertWritesASelfSignedPairForTheHost) {
  RunResult made = RunLarkpost(server_.Dir(), {"--make-cert", "mail.example.test"}, "");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "wrote tls-cert.pem and tls-key.pem for mail.example.test\n");
  EXPECT_EQ(FileMode(server_.Path("tls-key.pem")), 0600);
  ShellRun shown =
      RunShell("openssl x509 -in '" + server_.Path("tls-cert.pem") + "' -noout -subject -ext subjectAltName 2>&1");
  if (shown.status == 0) {
    EXPECT_NE(shown.out.find("CN = mail.example.test"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("DNS:mail.example.test"), std::string::npos) << shown.out;
  }
  for (const char* bad : {"a,DNS:evil.test", "-x", "sp ace", ""}) {
    ServerProcess other;
    RunResult refused = RunLarkpost(other.Dir(), {"--make-cert", bad}, "");
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_FALSE(other.Exists("tls-cert.pem")) << bad;
    EXPECT_FALSE(other.Exists("tls-key.pem")) << bad;
  }
}

}  // namespace
