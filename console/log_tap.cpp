#include "console/log_tap.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/window_thread.h"

namespace {

constexpr int kLogDisplayState = 4;

class LogTap : public std::enable_shared_from_this<LogTap> {
 public:
  LogTap(ServerContext& server, const std::shared_ptr<CClientSocket>& socket)
      : server_(server), socket_(socket), key_(socket.get()) {}

  void Listen() {
    listener_ = AddLogListener([weak = weak_from_this()](const std::string& text) {
      if (std::shared_ptr<LogTap> tap = weak.lock()) tap->Hear(text);
    });
  }
  void Stop() { RemoveLogListener(listener_); }

 private:
  // Log writer thread: never waits for the window thread or the client.
  void Hear(const std::string& text) {
    std::string_view given = text;
    while (!given.empty() && (given.back() == '\n' || given.back() == '\r')) given.remove_suffix(1);
    // As the log file shows it: a client's text in it (a login name, a
    // command line) can neither drive the operator's terminal nor make up
    // a line of its own.
    std::string line = EscapeControlBytes(given);
    std::lock_guard<std::mutex> hold(mutex_);
    if (waiting_.size() + line.size() + 2 > kLogTapBacklog) {
      ++dropped_;
    } else {
      waiting_ += line;
      waiting_ += "\r\n";
    }
    if (drainPosted_) return;
    drainPosted_ = true;
    platform::PostToWindowThread([weak = weak_from_this()] {
      if (std::shared_ptr<LogTap> tap = weak.lock()) tap->Drain();
    });
  }

  // Window thread.
  void Drain();

  ServerContext& server_;
  std::weak_ptr<CClientSocket> socket_;
  const CClientSocket* key_;  // the connection's entry in Taps()
  int listener_ = -1;
  std::mutex mutex_;
  std::string waiting_;
  std::size_t dropped_ = 0;  // left out by the writer, not yet told
  bool drainPosted_ = false;
  // Window thread only: lines left out and not yet told, and whether a
  // later try to tell them is set.
  std::size_t owed_ = 0;
  bool retryPosted_ = false;
};

// Window thread only.
std::map<const CClientSocket*, std::shared_ptr<LogTap>>& Taps() {
  static std::map<const CClientSocket*, std::shared_ptr<LogTap>> taps;
  return taps;
}

void LogTap::Drain() {
  std::string text;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    text.swap(waiting_);
    owed_ += dropped_;
    dropped_ = 0;
    drainPosted_ = false;
  }
  std::shared_ptr<CClientSocket> socket = socket_.lock();
  int index = socket ? server_.FindConnection(socket.get()) : -1;
  if (index < 0 || server_.Connection(index).state != kLogDisplayState) {
    // The connection ended, or left the display by a way the console did
    // not see: the display ends here.
    Stop();
    auto found = Taps().find(key_);
    if (found != Taps().end() && found->second.get() == this) Taps().erase(found);
    return;
  }
  // What the client has not taken yet counts against the same bound; while
  // it is over, lines are only counted, and the note waits for room too.
  if (socket->Unsent() + text.size() > kLogTapBacklog) {
    owed_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    text.clear();
  }
  if (owed_ > 0 && socket->Unsent() + text.size() < kLogTapBacklog) {
    socket->SendText("[" + std::to_string(owed_) +
                     " log lines left out: the connection is too slow to show them all]\r\n");
    owed_ = 0;
  }
  if (!text.empty()) socket->SendText(text);
  // Lines left out are told even when no further line comes to send.
  if (owed_ > 0 && !retryPosted_) {
    retryPosted_ = true;
    platform::RunOnWindowThreadAfter(std::chrono::milliseconds(200), [weak = weak_from_this()] {
      if (std::shared_ptr<LogTap> tap = weak.lock()) {
        tap->retryPosted_ = false;
        tap->Drain();
      }
    });
  }
}

}  // namespace

void StartLogTap(ServerContext& server, const std::shared_ptr<CClientSocket>& socket) {
  StopLogTap(socket.get());
  // Otherwise the kernel alone would take megabytes of lines the client is
  // slow to read, which then arrive long after the fact.
  socket->LimitKernelSendBuffer(static_cast<int>(kLogTapBacklog));
  auto tap = std::make_shared<LogTap>(server, socket);
  tap->Listen();
  Taps()[socket.get()] = tap;
}

void StopLogTap(const CClientSocket* socket) {
  auto found = Taps().find(socket);
  if (found == Taps().end()) return;
  std::shared_ptr<LogTap> tap = found->second;
  Taps().erase(found);
  tap->Stop();
}
