// Line-end helpers for received lines and lines read from text files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts line-end characters by four ordered tests (see line_end.cpp); used on
// lines received by the console, POP3 and WebMail.
void TrimLineEnd(std::string& text);

// Cuts a final CR LF from a line read from a text file: a final LF first,
// then a CR before it. A bare final LF alone, or a text shorter than two
// characters, stays as it is.
void StripLineEnd(std::string& text);

// The line without its end: a final LF, then a CR before it (real clients
// send CR LF, but a stray LF must not end up in a name or a command).
std::string_view WithoutLineEnd(std::string_view line);

// The pieces of a line between any of the delimiter characters; runs of
// delimiters, and delimiters at either end, give no empty pieces.
std::vector<std::string> SplitTokens(const std::string& line, const char* delimiters);
