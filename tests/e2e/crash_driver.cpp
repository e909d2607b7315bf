#include "crash_driver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "mail_fixture.h"
#include "smtp_sink.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLocal = {"bob@example.org", "carol@example.org", "alice@example.org"};
const std::vector<std::string> kRemote = {"far1@remote.test", "far2@remote.test"};
const std::string kIdField = "X-Crash-Id: ";

struct SentMessage {
  std::string id;
  std::vector<std::string> recipients;
  std::string wire;  // the data as sent, up to and including ".\r\n"
  bool acknowledged = false;
};

// What the clients sent, shared by their threads.
class Ledger {
 public:
  void Add(SentMessage message) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string id = message.id;
    messages_.emplace(std::move(id), std::move(message));
  }
  std::map<std::string, SentMessage> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::move(messages_);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SentMessage> messages_;
};

std::string RandomLine(std::mt19937_64& random) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-";
  std::size_t length = std::uniform_int_distribution<std::size_t>(1, 76)(random);
  std::string line;
  for (std::size_t i = 0; i < length; ++i) {
    line += kChars[std::uniform_int_distribution<std::size_t>(0, sizeof kChars - 2)(random)];
  }
  if (line[0] == '.') line[0] = 'x';  // no dot-stuffing to undo
  return line;
}

// A message of a few lines, or now and then one of a few hundred
// kilobytes, so that kills also land in the middle of the data.
std::string MessageData(const std::string& id, std::mt19937_64& random) {
  std::string data = "Subject: crash " + id + "\r\n" + kIdField + id + "\r\n\r\n";
  bool large = std::uniform_int_distribution<int>(0, 9)(random) == 0;
  int lines = large ? std::uniform_int_distribution<int>(1000, 6000)(random)
                    : std::uniform_int_distribution<int>(1, 30)(random);
  for (int i = 0; i < lines; ++i) data += RandomLine(random) + "\r\n";
  return data + ".\r\n";
}

// Mostly local mail; a few messages also go to the relay, which works
// through its queue at its own pace (a pause of seconds per worker).
std::vector<std::string> PickRecipients(std::mt19937_64& random) {
  std::vector<std::string> recipients;
  for (const std::string& local : kLocal) {
    if (std::uniform_int_distribution<int>(0, 2)(random) == 0) recipients.push_back(local);
  }
  if (recipients.empty()) recipients.push_back(kLocal[std::uniform_int_distribution<std::size_t>(0, 2)(random)]);
  if (std::uniform_int_distribution<int>(0, 24)(random) == 0) {
    recipients.push_back(kRemote[std::uniform_int_distribution<std::size_t>(0, kRemote.size() - 1)(random)]);
  }
  return recipients;
}

// When a client last handed the server something whose reply waits for the
// I/O stage or the commit stage (MAIL FROM, RCPT TO, the end of the data),
// so that a kill can be aimed at the moments that work is in their hands.
std::atomic<std::int64_t> g_lastHandOver{0};

std::int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool Expect(Client& c, const std::string& line, const std::string& reply_start) {
  if (!line.empty()) {
    c.Send(line);
    g_lastHandOver = NowTicks();
  }
  return c.ReadLine(10s).starts_with(reply_start);
}

// One client: connections of a few messages each, until told to stop.
// A kill shows as a connection that closes; the client then connects
// again, and waits while the server is down.
void RunClient(int number, std::uint64_t seed, int port, const std::atomic<bool>& stop, Ledger& ledger) {
  std::mt19937_64 random(seed);
  int sequence = 0;
  while (!stop) {
    Client c;
    if (!c.Connect(port, "127.0.0.1", 2s) || !Expect(c, "", "220 ") || !Expect(c, "HELO crash.test\r\n", "250")) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    int batch = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < batch && !stop; ++i) {
      SentMessage m;
      m.id = std::to_string(number) + "-" + std::to_string(++sequence);
      m.recipients = PickRecipients(random);
      m.wire = MessageData(m.id, random);
      if (!Expect(c, "MAIL FROM:<client" + std::to_string(number) + "@sender.test>\r\n", "250")) break;
      bool all = true;
      for (const std::string& r : m.recipients) all = all && Expect(c, "RCPT TO:<" + r + ">\r\n", "250");
      if (!all || !Expect(c, "DATA\r\n", "354")) break;
      c.Send(m.wire);
      g_lastHandOver = NowTicks();
      std::string reply = c.ReadLine(30s);
      m.acknowledged = reply == "250 OK\r\n";
      bool go_on = m.acknowledged;
      ledger.Add(std::move(m));
      if (!go_on) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(random)));
    }
    c.Send("QUIT\r\n");
  }
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string IdIn(const std::string& text) {
  std::size_t at = text.find(kIdField);
  if (at == std::string::npos) return "";
  at += kIdField.size();
  std::size_t end = text.find('\r', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A message as the client sent it: reception's Received field, which must
// begin it, taken off; without one it is left whole and compares unequal.
std::string AsSent(const std::string& text) {
  const auto [at, end] = testing_support::ReceivedFieldSpan(text);
  return at == 0 ? text.substr(end) : text;
}

// Copies found per (message id, recipient address).
using Copies = std::map<std::pair<std::string, std::string>, int>;

// Mailbox folders: every file one whole message, byte for byte as stored.
void CountMailboxes(const ServerProcess& server, const std::map<std::string, SentMessage>& sent, Copies& copies,
                    std::vector<std::string>& faults) {
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(server.Path("mail"), ec)) {
    const std::string name = folder.path().filename().string();
    if (!folder.is_directory()) {
      faults.push_back("left in the spool: mail/" + name);
      continue;
    }
    for (const auto& file : fs::directory_iterator(folder.path(), ec)) {
      const std::string rel = "mail/" + name + "/" + file.path().filename().string();
      if (name == "unknown") {
        faults.push_back("unrouted copy: " + rel);
        continue;
      }
      if (file.path().filename().string().starts_with(".")) {
        faults.push_back("temporary file left: " + rel);
        continue;
      }
      std::string bytes = AsSent(ReadAll(file.path()));
      auto it = sent.find(IdIn(bytes));
      if (it == sent.end()) {
        faults.push_back("no message of ours (half-written?): " + rel);
      } else if (bytes != Stored(it->second.wire)) {
        faults.push_back("not byte-exact (half-written?): " + rel + ", " + std::to_string(bytes.size()) + " of " +
                         std::to_string(Stored(it->second.wire).size()) + " bytes");
      } else {
        ++copies[{it->first, name + "@example.org"}];
      }
    }
  }
}

// The sink: each transaction of a conversation whose data reached its end
// delivered one copy to each of its recipients (the sink takes every RCPT;
// the relay may send several messages over one connection).
void CountSink(const SmtpSink& sink, const std::map<std::string, SentMessage>& sent, Copies& copies,
               std::vector<std::string>& faults) {
  for (const std::string& talk : sink.Conversations()) {
    for (std::size_t at = talk.find("mail from:<"); at != std::string::npos;) {
      std::size_t next = talk.find("\r\nmail from:<", at);
      std::string transaction = talk.substr(at, next == std::string::npos ? std::string::npos : next + 2 - at);
      at = next == std::string::npos ? next : next + 2;
      std::size_t data = transaction.find("DATA\r\n");
      if (data == std::string::npos) continue;
      std::size_t start = data + 6;
      std::size_t end = transaction.find("\r\n.\r\n", start);
      if (end == std::string::npos) continue;  // cut short: the relay tries again
      std::string wire = AsSent(transaction.substr(start, end + 5 - start));
      std::vector<std::string> addresses;
      for (std::size_t rcpt = transaction.find("rcpt to:<"); rcpt != std::string::npos && rcpt < data;
           rcpt = transaction.find("rcpt to:<", rcpt + 1)) {
        addresses.push_back(transaction.substr(rcpt + 9, transaction.find('>', rcpt) - rcpt - 9));
      }
      auto it = sent.find(IdIn(wire));
      if (it == sent.end() || wire != it->second.wire) {
        faults.push_back("sink received an altered message (" + IdIn(wire) + ")");
        continue;
      }
      for (const std::string& address : addresses) ++copies[{it->first, address}];
    }
  }
}

void Tally(const std::map<std::string, SentMessage>& sent, const Copies& copies, CrashFigures& figures) {
  for (const auto& [id, m] : sent) {
    if (m.acknowledged) ++figures.accepted;
    bool delivered = false;
    for (const std::string& r : m.recipients) {
      auto it = copies.find({id, r});
      int n = it == copies.end() ? 0 : it->second;
      delivered = delivered || n > 0;
      if (!m.acknowledged) continue;
      if (n == 0) {
        ++figures.lost;
        figures.faults.push_back("lost: message " + id + " for " + r);
      } else {
        figures.duplicates += n - 1;
      }
    }
    if (!m.acknowledged && delivered) ++figures.unacknowledgedDelivered;
  }
}

// Kills come after a random time up: mostly within the first half second,
// where messages are in reception and routing; sometimes after a few
// seconds, once the relay workers have begun their passes.
std::chrono::milliseconds Uptime(std::mt19937_64& random) {
  if (std::uniform_int_distribution<int>(0, 2)(random) != 0) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random));
  }
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 3500)(random));
}

// A kill aimed at the file stages: once a client has handed something over
// after `after`, a random wait of at most two milliseconds, while its
// writes, links and flushes are under way on the I/O and commit threads.
void WaitForHandOver(std::mt19937_64& random, std::chrono::steady_clock::time_point after) {
  auto give_up = std::chrono::steady_clock::now() + 3s;
  while (g_lastHandOver.load() < after.time_since_epoch().count() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100us);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
}

// Nothing left in the spool: every message routed and relayed.
bool SpoolEmpty(const ServerProcess& server) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(server.Path("mail"), ec)) {
    if (!entry.is_directory()) return false;
  }
  return !ec;
}

// Waits as long as the relay keeps making progress.
bool WaitForDrain(const ServerProcess& server) {
  auto count = [&server] {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(server.Path("mail"), ec)) n += entry.is_directory() ? 0 : 1;
    return n;
  };
  std::size_t last = count();
  auto progress = std::chrono::steady_clock::now();
  while (!SpoolEmpty(server)) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = count();
    if (now < last) progress = std::chrono::steady_clock::now();
    last = now;
    if (std::chrono::steady_clock::now() - progress > 60s) return false;
  }
  return true;
}

// The log of each run is set aside, so that waiting for the next start
// reads a short file; they stay in the folder for a look afterwards.
void SetLogAside(const ServerProcess& server, int run) {
  std::error_code ec;
  fs::create_directories(server.Path("runs"), ec);
  fs::rename(server.Path("stdout.txt"), server.Path("runs/stdout." + std::to_string(run) + ".txt"), ec);
}

}  // namespace

CrashCommandLine& CrashFlags() {
  static CrashCommandLine flags;
  return flags;
}

void ParseCrashFlags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--crash-kills=")) {
      CrashFlags().kills = std::atoi(arg.c_str() + 14);
    } else if (arg.starts_with("--crash-seed=")) {
      CrashFlags().seed = std::strtoull(arg.c_str() + 13, nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

CrashFigures RunCrashSafety(const CrashOptions& options, std::ostream& out) {
  CrashFigures figures;
  figures.seed = options.seed != 0
                     ? options.seed
                     : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  out << "crash safety: seed=" << figures.seed << " kills=" << options.kills << " clients=" << options.clients
      << std::endl;
  std::mt19937_64 random(figures.seed);

  SmtpSink sink("127.0.0.2");
  ServerProcess server;
  server.SeedSettings({"HeloName=crash.test", "RelayHost=" + sink.HostPort()});
  server.WriteFile("domain.ini", "example.org\r\n");
  server.WriteFile("popusers.ini", UserLine("bob") + UserLine("carol") + UserLine("alice"), 0600);
  if (!server.Start()) {
    figures.faults.push_back("the server did not start");
    return figures;
  }

  Ledger ledger;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back(RunClient, i + 1, random(), server.smtpPort, std::cref(stop), std::ref(ledger));
  }
  int run = 0;
  for (int k = 0; k < options.kills; ++k) {
    // One kill in three aims at the file stages; the others at any moment.
    if (k % 3 == 2) {
      std::this_thread::sleep_for(200ms);  // clients back after the restart
      WaitForHandOver(random, std::chrono::steady_clock::now());
    } else {
      std::this_thread::sleep_for(Uptime(random));
    }
    server.Kill();
    ++figures.kills;
    SetLogAside(server, ++run);
    if (!server.Start()) {
      figures.faults.push_back("the server did not start again after kill " + std::to_string(k + 1));
      break;
    }
    if ((k + 1) % 20 == 0) out << "  " << (k + 1) << " kills" << std::endl;
  }
  stop = true;
  for (std::thread& t : clients) t.join();

  // A last start with no client about: startup's own sweep and scan, then
  // the relay empties its queue.
  if (server.Running()) {
    server.Kill();
    SetLogAside(server, ++run);
    if (!server.Start()) figures.faults.push_back("the server did not start for the final check");
  }
  if (server.Running() && !WaitForDrain(server)) figures.faults.push_back("the relay stopped emptying the spool");
  server.Stop();

  std::map<std::string, SentMessage> sent = ledger.Take();
  Copies copies;
  CountMailboxes(server, sent, copies, figures.faults);
  CountSink(sink, sent, copies, figures.faults);
  Tally(sent, copies, figures);
  out << "accepted=" << figures.accepted << " kills=" << figures.kills << " lost=" << figures.lost
      << " duplicates=" << figures.duplicates << " (sent=" << sent.size()
      << ", unacknowledged but delivered=" << figures.unacknowledgedDelivered << ", seed=" << figures.seed << ")"
      << std::endl;
  for (const std::string& fault : figures.faults) out << "  " << fault << std::endl;
  return figures;
}

}  // namespace e2e
