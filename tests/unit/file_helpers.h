// Small file helpers shared by the unit tests.
#pragma once

#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

// Whole-file reads and writes in binary mode, so tests compare exact bytes; a missing file reads
// as empty and has mode 0.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file-type bits, leaving values such as 0600.
  return st.st_mode & 07777;
}

}  // namespace testing_support
