// Crash safety under load: clients send numbered mail to local accounts and
// to remote recipients (a sink of ours as the smart host) while the server
// is killed with SIGKILL at random moments (one kill in three aimed just
// after a client's command or end of data, while the I/O and commit stages
// hold its work) and started again, over and over. At the end every message that got "250 OK" must be in its mailbox
// or at the sink, every stored copy byte-exact, and the spool empty. The
// suite runs a short form; the same driver runs the long form from the
// command line (see test_crash_safety.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

struct CrashOptions {
  int kills = 20;
  std::uint64_t seed = 0;  // 0: one from the clock (printed either way)
  int clients = 4;
};

struct CrashFigures {
  std::uint64_t seed = 0;
  int accepted = 0;                 // messages answered "250 OK"
  int kills = 0;                    // SIGKILLs sent to a running server
  int lost = 0;                     // acknowledged (message, recipient) pairs found nowhere
  int duplicates = 0;               // copies beyond the first of an acknowledged pair
  int unacknowledgedDelivered = 0;  // no "250 OK" seen, delivered all the same
  // Everything else that is wrong: half-written or altered copies, files
  // left in the spool, a server that would not start again.
  std::vector<std::string> faults;
};

// The command line's --crash-kills=N and --crash-seed=N, when given.
struct CrashCommandLine {
  int kills = 0;
  std::uint64_t seed = 0;
};
CrashCommandLine& CrashFlags();
// Takes the flags above out of argv (after gtest has taken its own).
void ParseCrashFlags(int& argc, char** argv);

// Runs the whole exercise in a fresh server folder; progress and the
// figures ("accepted=... kills=... lost=... duplicates=...") go to out.
CrashFigures RunCrashSafety(const CrashOptions& options, std::ostream& out);

}  // namespace e2e
