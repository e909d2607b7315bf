// Where log texts go: standard output, one time-stamped line each, and the
// file larkpost.log when the setting "LogFile" is "TRUE". Listeners (the
// console's log display) receive every text as it was logged.
#pragma once

#include <functional>
#include <string>

using LogListener = std::function<void(const std::string& text)>;

// Returns an id for RemoveLogListener.
int AddLogListener(LogListener listener);
void RemoveLogListener(int id);

// Writes one log text to every destination.
void WriteLog(const std::string& text);
