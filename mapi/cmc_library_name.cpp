#include "mapi/cmc_library_name.h"

#include <unistd.h>

#include <climits>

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

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}
