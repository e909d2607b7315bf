// Where the server finds the files an installation ships (the console's and
// WebMail's texts): the server folder's own copy first, so an administrator
// can change them, then the copy installed with the program.
#pragma once

#include <string>

#include "platform/text_file.h"

namespace platform {

// The folder of the running executable ("" when it cannot be read).
std::string ExecutableFolder();
// The installation's folder `from_bin` (relative to the executable's
// folder, as the build gives it), so an unpacked tree finds its own files
// wherever it lies; "" when the executable's folder is unknown.
std::string InstalledFolder(const char* from_bin);

// The folder the installed texts live in (share/larkpost beside bin/).
std::string InstalledDataFolder();

// Opens `path` (relative to the server folder, '\' or '/') for reading as
// text; when the server folder has no such file, `fallback_folder`'s copy
// of the same relative path. A file that exists but cannot be read is not
// replaced by the fallback: the administrator's copy is meant.
bool OpenShippedText(TextFile& file, const std::string& path, const std::string& fallback_folder);
// The same with the installed data folder as the fallback.
bool OpenShippedText(TextFile& file, const std::string& path);

}  // namespace platform
