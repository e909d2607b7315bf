/*
 * Finds shipped files relative to the running executable, and opens a text from the given path
 * first, then from a fallback folder.
 */
#include "platform/installed_files.h"

#include <unistd.h>

#include <climits>

#include "platform/paths.h"

#ifndef LARKPOST_DATADIR_FROM_BIN
#error "LARKPOST_DATADIR_FROM_BIN names the installed data folder (set by the build)"
#endif

namespace platform {

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error, so a result that fills the buffer counts as
  // unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  // /opt/bin/prog gives /opt/bin; for /prog the slash itself is kept.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

std::string InstalledFolder(const char* from_bin) {
  std::string bin = ExecutableFolder();
  return bin.empty() ? "" : bin + "/" + from_bin;
}

std::string InstalledDataFolder() { return InstalledFolder(LARKPOST_DATADIR_FROM_BIN); }

bool OpenShippedText(TextFile& file, const std::string& path, const std::string& fallback_folder) {
  if (file.Open(path, FileMode::Read)) return true;
  // An empty fallback must stop here: joined with the slash, it would name a path from the root.
  if (FileExists(path) || fallback_folder.empty()) return false;
  // The installed names are exactly the ones the build ships.
  return file.OpenAsGiven(fallback_folder + "/" + path, FileMode::Read);
}

bool OpenShippedText(TextFile& file, const std::string& path) {
  return OpenShippedText(file, path, InstalledDataFolder());
}

}  // namespace platform
