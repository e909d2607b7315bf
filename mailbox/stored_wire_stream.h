// A GMime stream over a stored message file that reads as the message's
// wire form (every stored CR LF is an LF, as text-mode reading gives it)
// and can seek, so the parser keeps parts as ranges of the file instead of
// copies in memory.
#pragma once

#include <gmime/gmime.h>

#include <string>

// A new stream on the file at path (resolved as ResolvePath does), or
// nullptr when it cannot be opened. The caller owns the reference.
GMimeStream* OpenStoredWireStream(const std::string& path);
