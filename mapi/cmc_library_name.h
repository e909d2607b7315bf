// Where the CMC library is looked for: the name the settings give (our own
// provider when they give none) turned into the file handed to the loader.
#pragma once

#include <string>
#include <string_view>

// The provider the build puts beside the executable.
inline constexpr std::string_view kDefaultCmcLibrary = "libcmcstore.so";
// The room the profile value has; a longer name is refused, not cut, so a
// shortened name can never load some other library.
inline constexpr std::size_t kMaxCmcLibraryName = 30;

// The file to load for the configured name ("" = not configured): a name
// with a '/' is used as given; a plain name is looked for in exe_folder
// only, never through the system's library search path. "" when the name
// is longer than its room, or is plain and exe_folder is unknown.
std::string CmcLibraryFile(std::string_view configured, std::string_view exe_folder);

// The folder of the running executable ("" when it cannot be read).
std::string ExecutableFolder();
