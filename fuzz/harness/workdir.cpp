/*
 * Moves the process into a private temporary folder and writes files there by relative path;
 * g_folder both makes a second entry a no-op and tells the exit handler what to delete.
 */
#include "workdir.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzing {

namespace {
std::string g_folder;

void RemoveFolder() {
  if (g_folder.empty()) return;
  std::error_code ec;
  std::filesystem::current_path("/", ec);
  std::filesystem::remove_all(g_folder, ec);
}
}  // namespace

void EnterFreshFolder() {
  if (!g_folder.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, so templ then holds the
  // real name.
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/larkpost-fuzz-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_folder = templ;
  std::filesystem::current_path(g_folder);
  std::atexit(RemoveFolder);
}

void Put(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();  // the harness's own folder: nothing an input can cause
  }
  // An empty view may hold a null pointer; opening with "wb" has already emptied the file.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void ResetFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path);
}

}  // namespace fuzzing
