// Two servers on one machine sharing one mail store, as several instances
// behind equal MX records and a TCP balancer would share one on a network
// file system: each has its own server folder, spool, settings and ports;
// the mailbox folders are links into a folder of the test's own. Mail comes
// in through both while POP3 sessions on both read and delete.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mail_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "shared-secret";
const std::vector<std::string> kUsers = {"bob", "carol"};

using Clock = std::chrono::steady_clock;

// Where the shared store lives: beside the server folders (one file system:
// a mailbox copy is a hard link of the spool's data file) or on another file
// system (a copy, as when the spool is local and the store is mounted).
enum class Store { SameFileSystem, OtherFileSystem };

std::string MakeStoreParent(Store store) {
  if (store == Store::SameFileSystem) return "/tmp";
  struct stat tmp {
  }, shm{};
  if (::stat("/tmp", &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    return "";
  }
  return "/dev/shm";
}

// A token in each message's text names it; the test follows every token.
std::string TokenIn(const std::string& text) {
  std::size_t at = text.find("token-");
  if (at == std::string::npos) return "";
  std::size_t end = text.find_first_of("\r\n", at);
  return text.substr(at, end - at);
}

class TwoInstances : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    std::string parent = MakeStoreParent(GetParam());
    if (parent.empty()) GTEST_SKIP() << "no second writable file system (/dev/shm) beside /tmp";
    std::string templ = parent + "/larkpost-store-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    store_ = templ;
    for (const std::string& user : kUsers) fs::create_directory(store_ + "/" + user);
    for (ServerProcess* s : {&a_, &b_}) {
      s->SeedSettings();
      s->WriteFile("domain.ini", "example.org\r\n");
      std::string accounts;
      for (const std::string& user : kUsers) accounts += AccountLine(user, HashOf(kPassword));
      s->WriteFile("popusers.ini", accounts, 0600);
      fs::create_directory(s->Path("mail"));
      for (const std::string& user : kUsers) fs::create_directory_symlink(store_ + "/" + user, s->Path("mail/" + user));
      ASSERT_TRUE(s->Start());
    }
  }
  void TearDown() override {
    if (!store_.empty() && std::getenv("LARKPOST_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ec;
      fs::remove_all(store_, ec);
    }
  }

  // The tokens stored in a mailbox now, one entry per file.
  std::multiset<std::string> StoredTokens(const std::string& user) const {
    std::multiset<std::string> tokens;
    for (const auto& e : fs::directory_iterator(store_ + "/" + user)) {
      if (e.path().extension() != ".in") continue;
      std::string text = a_.ReadFile("mail/" + user + "/" + e.path().filename().string());
      tokens.insert(TokenIn(text));
    }
    return tokens;
  }

  ServerProcess a_, b_;
  std::string store_;
};

std::string Say(Client& c, const std::string& line) {
  c.Send(line);
  return c.ReadLine();
}

bool Login(Client& c, int port, const std::string& user) {
  if (!c.Connect(port)) return false;
  c.ReadLine();
  return Say(c, "USER " + user + "\r\n") == "+OK user accepted\r\n" &&
         Say(c, std::string("PASS ") + kPassword + "\r\n") == "+OK welcome\r\n";
}

std::string SendOne(int port, const std::string& user, const std::string& token) {
  Client c;
  if (!c.Connect(port)) return "no connection";
  c.ReadLine();
  Say(c, "HELO test\r\n");
  Say(c, "MAIL FROM:<sender@elsewhere.test>\r\n");
  Say(c, "RCPT TO:<" + user + "@example.org>\r\n");
  Say(c, "DATA\r\n");
  c.Send("Subject: " + token + "\r\n\r\n" + token + "\r\n.\r\n");
  std::string reply = c.ReadLine(10s);
  Say(c, "QUIT\r\n");
  return reply;
}

// "+OK n uid" of one message, or the -ERR line.
std::string UidOf(Client& c, int n) {
  std::string reply = Say(c, "UIDL " + std::to_string(n) + "\r\n");
  if (reply.rfind("+OK ", 0) != 0) return "";
  std::size_t space = reply.find(' ', 4);
  return reply.substr(space + 1, reply.size() - space - 3);
}

// The full UIDL listing: number to id.
std::vector<std::string> Uids(Client& c) {
  std::vector<std::string> uids;
  if (Say(c, "UIDL\r\n") != "+OK\r\n") return uids;
  for (std::string line = c.ReadLine(); !line.empty() && line != ".\r\n"; line = c.ReadLine()) {
    std::size_t space = line.find(' ');
    uids.push_back(line.substr(space + 1, line.size() - space - 3));
  }
  return uids;
}

// What every reader saw, kept under one lock.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, std::string> tokenOfUid;                  // a uid always names the same text
  std::map<std::string, std::set<std::string>> uidsOfToken;       // a text is stored under one uid
  std::map<std::string, Clock::time_point> committed;             // uid -> when its QUIT was answered
  std::vector<std::pair<std::string, Clock::time_point>> served;  // uid, when its RETR was sent
  std::set<std::string> fetched;                                  // tokens served
  std::vector<std::string> faults;

  void Fault(const std::string& what) {
    std::lock_guard lock(mutex);
    faults.push_back(what);
  }
};

// One session: retrieves up to `most` messages and marks them, each number
// checked against its id before and after (another instance's QUIT shifts
// the numbering); when a check fails the marks are dropped with RSET.
// Returns whether the mailbox looked empty.
bool ReadAndDelete(int port, const std::string& user, int most, Ledger& ledger) {
  Client c;
  if (!Login(c, port, user)) {
    ledger.Fault("login failed on port " + std::to_string(port));
    return false;
  }
  std::vector<std::string> uids = Uids(c);
  std::vector<std::string> marked;
  bool shifted = false;
  for (int n = 1; n <= static_cast<int>(uids.size()) && n <= most && !shifted; ++n) {
    const std::string& uid = uids[static_cast<std::size_t>(n - 1)];
    if (UidOf(c, n) != uid) {
      shifted = true;
      break;
    }
    Clock::time_point sent = Clock::now();
    std::string reply = Say(c, "RETR " + std::to_string(n) + "\r\n");
    if (reply.rfind("+OK ", 0) != 0) {
      if (reply != "-ERR no data found\r\n") ledger.Fault("RETR answered " + reply);
      shifted = true;  // it went meanwhile; the numbers after it moved
      break;
    }
    std::string text = c.ReadUntil("\r\n.\r\n", 10s);
    std::string token = TokenIn(text);
    if (token.empty()) ledger.Fault("RETR of " + uid + " served no whole message: " + text.substr(0, 80));
    // Number n may have moved between the two UIDLs: then the text is
    // served, but whose it is is not known.
    bool still = UidOf(c, n) == uid;
    {
      std::lock_guard lock(ledger.mutex);
      ledger.fetched.insert(token);
      if (!still) {
        shifted = true;
        break;
      }
      ledger.served.emplace_back(uid, sent);
      auto [known, fresh] = ledger.tokenOfUid.emplace(uid, token);
      if (!fresh && known->second != token) ledger.faults.push_back("uid " + uid + " served two texts");
      ledger.uidsOfToken[token].insert(uid);
    }
    if (Say(c, "DELE " + std::to_string(n) + "\r\n") != "+OK Message deleted\r\n" || UidOf(c, n) != uid) {
      shifted = true;
      break;
    }
    marked.push_back(uid);
  }
  if (shifted) Say(c, "RSET\r\n"), marked.clear();
  std::string bye = Say(c, "QUIT\r\n");
  Clock::time_point done = Clock::now();
  if (bye != "+OK closing connection\r\n") ledger.Fault("QUIT answered " + bye);
  c.ReadToClose();
  std::lock_guard lock(ledger.mutex);
  for (const std::string& uid : marked) ledger.committed.emplace(uid, done);
  return uids.empty();
}

TEST_P(TwoInstances, MailThroughBothReadAndDeletedOnBothIsNeitherLostDuplicatedNorServedAfterDeletion) {
  constexpr int kPerInstance = 40;
  Ledger ledger;
  std::atomic<int> sending{2};
  std::set<std::string> accepted;
  std::mutex acceptedMutex;
  auto sender = [&](ServerProcess& s, const std::string& name) {
    for (int i = 0; i < kPerInstance; ++i) {
      std::string token = "token-" + name + "-" + std::to_string(i);
      const std::string& user = kUsers[static_cast<std::size_t>(i) % kUsers.size()];
      std::string reply = SendOne(s.smtpPort, user, token);
      if (reply == "250 OK\r\n") {
        std::lock_guard lock(acceptedMutex);
        accepted.insert(user + " " + token);
      } else {
        ledger.Fault("SMTP on " + name + " answered " + reply);
      }
    }
    --sending;
  };
  auto reader = [&](ServerProcess& s) {
    Clock::time_point deadline = Clock::now() + 20s;
    int empty_rounds = 0;
    while (Clock::now() < deadline && empty_rounds < 2) {
      bool all_empty = true;
      for (const std::string& user : kUsers) all_empty = ReadAndDelete(s.pop3Port, user, 4, ledger) && all_empty;
      empty_rounds = sending == 0 && all_empty ? empty_rounds + 1 : 0;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(sender, std::ref(a_), "a");
  threads.emplace_back(sender, std::ref(b_), "b");
  threads.emplace_back(reader, std::ref(a_));
  threads.emplace_back(reader, std::ref(b_));
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(ledger.faults.empty()) << ::testing::PrintToString(ledger.faults);
  ASSERT_EQ(accepted.size(), 2u * kPerInstance);
  // Nothing lost: every accepted message was served, or is still stored.
  for (const std::string& entry : accepted) {
    std::string user = entry.substr(0, entry.find(' ')), token = entry.substr(entry.find(' ') + 1);
    EXPECT_TRUE(ledger.fetched.contains(token) || StoredTokens(user).contains(token)) << token << " lost";
  }
  // Nothing duplicated: one file for each message, under one id.
  for (const std::string& user : kUsers) {
    std::multiset<std::string> left = StoredTokens(user);
    for (const std::string& token : left) EXPECT_EQ(left.count(token), 1u) << token << " stored twice";
  }
  for (const auto& [token, uids] : ledger.uidsOfToken) EXPECT_EQ(uids.size(), 1u) << token << " under two ids";
  // Nothing served once its deletion was committed by either instance.
  for (const auto& [uid, sent] : ledger.served) {
    auto deleted = ledger.committed.find(uid);
    EXPECT_FALSE(deleted != ledger.committed.end() && deleted->second < sent) << uid << " served after deletion";
  }
  EXPECT_FALSE(ledger.committed.empty());
}

TEST_P(TwoInstances, RetrOfAMessageTheOtherInstanceDeletedIsRefused) {
  ASSERT_EQ(SendOne(a_.smtpPort, "bob", "token-first"), "250 OK\r\n");
  ASSERT_EQ(SendOne(b_.smtpPort, "bob", "token-second"), "250 OK\r\n");
  ASSERT_TRUE(a_.WaitForLogCount("Returned from data command...", 1));
  ASSERT_TRUE(b_.WaitForLogCount("Returned from data command...", 1));

  Client reader, deleter;
  ASSERT_TRUE(Login(reader, a_.pop3Port, "bob"));
  std::vector<std::string> seen = Uids(reader);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(Login(deleter, b_.pop3Port, "bob"));
  ASSERT_EQ(Uids(deleter), seen);
  ASSERT_EQ(Say(deleter, "DELE 2\r\n"), "+OK Message deleted\r\n");
  ASSERT_EQ(Say(deleter, "QUIT\r\n"), "+OK closing connection\r\n");

  // The other instance's committed QUIT is seen at the next command.
  EXPECT_EQ(Say(reader, "RETR 2\r\n"), "-ERR no data found\r\n");
  EXPECT_EQ(Uids(reader), std::vector<std::string>{seen[0]});
  EXPECT_EQ(Say(reader, "RETR 1\r\n").rfind("+OK ", 0), 0u);
  EXPECT_EQ(TokenIn(reader.ReadUntil("\r\n.\r\n")), "token-first");
  EXPECT_EQ(Say(reader, "QUIT\r\n"), "+OK closing connection\r\n");
}

INSTANTIATE_TEST_SUITE_P(Store, TwoInstances, ::testing::Values(Store::SameFileSystem, Store::OtherFileSystem),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::SameFileSystem ? "OneFileSystem" : "StoreOnAnotherFileSystem";
                         });

}  // namespace
}  // namespace e2e
