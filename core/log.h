// Where log texts go: standard output, one time-stamped line each, and the
// file larkpost.log when the setting "LogFile" is "TRUE" (read at the first
// use of the log and at each ReadLogSettings). Listeners (the console's log
// display) receive every text as it was logged.
//
// Any thread may log. WriteLog only stamps the text and queues it; one writer
// thread writes the lines and calls the listeners, in the order the texts
// were given, so no caller waits for slow output or for the window thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Called on the log writer thread, one text at a time. A listener must not
// block (every later line waits for it); it may log, and add or remove
// listeners, itself included.
using LogListener = std::function<void(const std::string& text)>;

// Any thread. A new listener hears the texts written from then on (these may
// include a few given just before). Returns an id for RemoveLogListener.
int AddLogListener(LogListener listener);
// Any thread. Once it returns the listener is not running and is never called
// again, so its captures may go away; on the writer thread (from a listener)
// it cannot wait for the listener's own call, which is the one running.
void RemoveLogListener(int id);

// "YYYY-MM-DD hh:mm:ss" in local time, as log lines are stamped (numeric
// fields, whatever the locale); also for times the log and console show.
std::string LocalTimeText(std::time_t when);

// The text with its control bytes written out as the log file shows them:
// CR as \r, LF as \n, any other byte below 0x20 but tab as \xNN. Text
// from a client then cannot start a line of its own, nor give a terminal
// commands (ESC sequences, BEL).
std::string EscapeControlBytes(std::string_view text);

// Any thread: stamps the text with the current time and queues it.
void WriteLog(const std::string& text);

// Waits until every text given before the call is written and heard. Call it
// before leaving with _exit; normal exit does it too. From a listener it
// returns at once (the writer cannot wait for itself).
void FlushLog();

// Any thread: reads "LogFile" again; texts the writer takes from then on
// follow it. The server calls it where it reloads its other files (startup,
// the reload timer, SIGHUP), so the writer never looks at the settings file
// itself: it writes a batch every half millisecond on a busy server.
void ReadLogSettings();

// The queue holds at most this many bytes of texts not yet written (counting
// a fixed cost per text); a text that does not fit is dropped, and the log
// then says how many were. Tests lower it.
inline constexpr std::size_t kDefaultLogBacklogBytes = 16 << 20;
void SetLogBacklogLimit(std::size_t bytes);
