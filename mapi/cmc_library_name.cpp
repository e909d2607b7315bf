#include "mapi/cmc_library_name.h"

#include "platform/installed_files.h"

#ifndef LARKPOST_PKGLIBDIR_FROM_BIN
#error "LARKPOST_PKGLIBDIR_FROM_BIN names the installed private library folder (set by the build)"
#endif

std::string CmcLibraryFile(std::string_view configured, std::string_view exe_folder) {
  // The store cannot tell an empty value from a missing one; both mean the
  // default, as a profile read with a default would give.
  std::string_view name = configured.empty() ? kDefaultCmcLibrary : configured;
  if (name.size() > kMaxCmcLibraryName) return "";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (exe_folder.empty()) return "";
  // dlopen would search the system's library path for a plain name; a
  // library placed beside the program is the only one meant.
  return std::string(exe_folder) + "/" + std::string(name);
}

std::vector<std::string> CmcLibraryFiles(std::string_view configured, std::string_view exe_folder,
                                         std::string_view private_folder) {
  std::vector<std::string> files;
  std::string first = CmcLibraryFile(configured, exe_folder);
  if (!first.empty()) files.push_back(first);
  // A name with a '/' means that file only; an overlong one nothing at all.
  std::string private_file = CmcLibraryFile(configured, private_folder);
  if (!private_file.empty() && private_file != first) files.push_back(private_file);
  return files;
}

std::string InstalledCmcFolder() { return platform::InstalledFolder(LARKPOST_PKGLIBDIR_FROM_BIN); }

