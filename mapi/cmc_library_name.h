// Where the CMC library is looked for: the name the settings give (our own
// provider when they give none) turned into the file handed to the loader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The provider the build puts beside the executable (and the installation
// in its private folder, see CmcLibraryFiles).
inline constexpr std::string_view kDefaultCmcLibrary = "libcmcstore.so";
// The room the profile value has; a longer name is refused, not cut, so a
// shortened name can never load some other library.
inline constexpr std::size_t kMaxCmcLibraryName = 30;

// The file to load for the configured name ("" = not configured): a name
// with a '/' is used as given; a plain name is looked for in exe_folder
// only, never through the system's library search path. "" when the name
// is longer than its room, or is plain and exe_folder is unknown.
std::string CmcLibraryFile(std::string_view configured, std::string_view exe_folder);

// The files to try in order: CmcLibraryFile's, then for a plain name the
// same name in private_folder (the installed program's own library folder,
// which is not on the system's library path). Empty when none qualifies.
std::vector<std::string> CmcLibraryFiles(std::string_view configured, std::string_view exe_folder,
                                         std::string_view private_folder);

// The installed program's private library folder (lib/larkpost beside
// bin/, as the build sets it).
std::string InstalledCmcFolder();
