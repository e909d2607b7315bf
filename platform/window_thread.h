// The window thread is the Qt event loop of the process. Worker threads hand
// work to it here; process signals become calls on it (SIGTERM and SIGINT end
// the server, SIGHUP asks for a reload of the account files).
#pragma once

#include <chrono>
#include <functional>

namespace platform {

bool OnWindowThread();

// Runs fn on the window thread and waits until it has run (a synchronous
// window message). Called on the window thread itself, it runs fn at once.
void CallOnWindowThread(const std::function<void()>& fn);

// Queues fn to run on the window thread later.
void PostToWindowThread(std::function<void()> fn);

// Window thread only: runs fn on the window thread once the delay has
// passed (never within this call); the thread serves everything else
// meanwhile.
void RunOnWindowThreadAfter(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs work on a thread of its own (file work that must not hold the window
// thread: a rewrite that fsyncs, a lock another process may hold), then
// `then` on the window thread. Work still running when the process ends is
// cut short, so it must leave the files whole at every step.
void RunInBackground(std::function<void()> work, std::function<void()> then);
// RunInBackground calls whose `then` has not yet run: a harness that drives
// the window thread by hand waits for these before it sends more input.
int BackgroundWorkPending();

// Delivers SIGTERM/SIGINT to on_stop and SIGHUP to on_reload on the window
// thread. Needs the Qt application object.
void InstallSignalHandlers(std::function<void()> on_stop, std::function<void()> on_reload);

// Ends the window thread's event loop.
void QuitWindowThread();

}  // namespace platform
