#include "platform/window_thread.h"

#include <fcntl.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace {
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  int saved = errno;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

bool OnWindowThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

namespace {

// Calls for the window thread wait in a queue of ours, under a mutex, and Qt
// is only asked to wake the window thread. The hand-over of the call and its
// captures is then ordered by that mutex (and a waiting caller's condition
// variable), which the thread checker sees, rather than by Qt's own
// futex-based locks, which it cannot.
std::mutex g_posted_mutex;
std::deque<std::function<void()>> g_posted;
bool g_wake_queued = false;  // a wake-up is on its way and will drain the queue

void RunPosted() {
  {
    // Calls queued from now on post a wake-up of their own; those queued
    // before are drained below.
    std::lock_guard<std::mutex> lock(g_posted_mutex);
    g_wake_queued = false;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(g_posted_mutex);
      if (g_posted.empty()) return;
      fn = std::move(g_posted.front());
      g_posted.pop_front();
    }
    fn();
  }
}

}  // namespace

void CallOnWindowThread(const std::function<void()>& fn) {
  if (OnWindowThread()) {
    fn();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_changed;
  bool done = false;
  PostToWindowThread([&] {
    fn();
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
    done_changed.notify_one();
  });
  std::unique_lock<std::mutex> lock(done_mutex);
  done_changed.wait(lock, [&] { return done; });
}

void PostToWindowThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(g_posted_mutex);
  g_posted.push_back(std::move(fn));
  if (g_wake_queued) return;
  g_wake_queued = true;
  // One wake-up while none is on its way, asked for under our mutex: many
  // threads post at once (the I/O and commit stages), and Qt's own queue,
  // whose locks the thread checker cannot see, is then never written by
  // two of them at the same moment; the window thread is woken once for a
  // whole batch of calls.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { RunPosted(); }, Qt::QueuedConnection);
}

namespace {
std::atomic<int> g_background_pending{0};
}  // namespace

void RunInBackground(std::function<void()> work, std::function<void()> then) {
  ++g_background_pending;
  // Detached: the process never waits for it at exit (see the header).
  std::thread([work = std::move(work), then = std::move(then)]() mutable {
    work();
    PostToWindowThread([then = std::move(then)] {
      then();
      --g_background_pending;
    });
  }).detach();
}

int BackgroundWorkPending() { return g_background_pending.load(); }

void RunOnWindowThreadAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A precise timer: a coarse one may fire up to 5% early.
  QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(fn));
}

void InstallSignalHandlers(std::function<void()> on_stop, std::function<void()> on_reload) {
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated,
                   [on_stop = std::move(on_stop), on_reload = std::move(on_reload)] {
                     unsigned char sig;
                     while (::read(g_signal_pipe[0], &sig, 1) == 1) {
                       if (sig == SIGHUP) {
                         if (on_reload) on_reload();
                       } else if (on_stop) {
                         on_stop();
                       }
                     }
                   });
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Peers that vanish must not kill the process; sends use MSG_NOSIGNAL too.
  std::signal(SIGPIPE, SIG_IGN);
}

void QuitWindowThread() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->quit();
}

}  // namespace platform
