// dkim_rate: DKIM signatures per second on one thread, with the relay's own
// signing routine (relay/dkim_signature.cpp), per key file and message size.
//
//   dkim_rate [--secs S] KEYFILE[,LABEL]... -- SIZE...
//
// Each message is a header of the signed fields and a body of 76-character
// lines, CR LF, to exactly SIZE bytes; it goes in as the relay hands it over
// (pieces of at most 64 KiB). Signs for S seconds (default 3) per case after
// one unmeasured signature, and prints key=value lines on stdout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay/dkim_signature.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "dkim_rate: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Message(std::size_t size) {
  std::string text =
      "From: Bench <bench@example.org>\r\n"
      "To: far@remote.test\r\n"
      "Subject: dkim rate\r\n"
      "Date: Fri, 18 Dec 2026 12:00:00 +0000\r\n"
      "Message-ID: <bench.1@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (text.size() + line.size() <= size) text += line;
  if (text.size() + 2 < size) text += std::string(size - text.size() - 2, 'y') + "\r\n";
  text.resize(size, '\n');  // only when SIZE is below the header's own
  return text;
}

bool SignOnce(const DkimKey& key, const std::string& message) {
  DkimSigning signing(key);
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < message.size(); at += kPiece)
    signing.Add(std::string_view(message).substr(at, kPiece));
  std::string why;
  const bool ok = !signing.Finish(why).empty();
  if (!ok) std::fprintf(stderr, "dkim_rate: %s\n", why.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = 3;
  std::vector<std::pair<std::string, std::string>> keys;  // file, label
  std::vector<std::size_t> sizes;
  bool afterKeys = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--secs" && i + 1 < argc) {
      secs = std::atof(argv[++i]);
    } else if (arg == "--") {
      afterKeys = true;
    } else if (afterKeys) {
      sizes.push_back(std::strtoul(arg.c_str(), nullptr, 10));
    } else {
      const std::size_t comma = arg.find(',');
      keys.emplace_back(arg.substr(0, comma), comma == std::string::npos ? arg : arg.substr(comma + 1));
    }
  }
  if (keys.empty() || sizes.empty()) {
    std::fprintf(stderr, "usage: dkim_rate [--secs S] KEYFILE[,LABEL]... -- SIZE...\n");
    return 2;
  }
  for (const auto& [file, label] : keys) {
    const DkimKey key{"example.org", "bench", ReadFile(file)};
    for (std::size_t size : sizes) {
      const std::string message = Message(size);
      if (!SignOnce(key, message)) return 1;
      using Clock = std::chrono::steady_clock;
      const Clock::time_point start = Clock::now();
      long count = 0;
      double elapsed = 0;
      while (elapsed < secs) {
        if (!SignOnce(key, message)) return 1;
        ++count;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      }
      const std::string prefix = "dkim_" + label + "_" + std::to_string(size);
      std::printf("%s_signatures=%ld\n%s_secs=%.2f\n%s_per_s=%.1f\n%s_us_per_signature=%.1f\n%s_mb_per_s=%.1f\n",
                  prefix.c_str(), count, prefix.c_str(), elapsed, prefix.c_str(), count / elapsed, prefix.c_str(),
                  elapsed * 1e6 / count, prefix.c_str(), count * static_cast<double>(size) / elapsed / 1e6);
      std::fflush(stdout);
    }
  }
  return 0;
}
