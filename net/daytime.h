// The Daytime service's reply: local date and time, no line end.
#pragma once

#include <ctime>
#include <string>

// "MM/DD/YYYY -HH:MM:SS", e.g. "12/07/2000 -09:05:03".
std::string FormatDaytime(const std::tm& local);
