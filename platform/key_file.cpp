#include "platform/key_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"

namespace platform {
namespace {

enum class KeyRead { Ok, Missing, Unusable };

KeyRead ReadKey(const std::string& path, unsigned char* key, std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
  // Read one byte more than a key so a longer file is caught.
  std::vector<unsigned char> buf(size + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bool ok = got == size;
  if (ok) std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size), key);
  sodium_memzero(buf.data(), buf.size());
  return ok ? KeyRead::Ok : KeyRead::Unusable;
}

}  // namespace

// A missing key file is made whole before it gets its name, and never
// replaces one that appeared meanwhile: two starts never make two keys, and
// a crash never leaves a partial key that would make every later use fail.
bool LoadKeyFile(const std::string& path, bool create, unsigned char* key, std::size_t size) {
  if (sodium_init() < 0) return false;
  KeyRead read = ReadKey(path, key, size);
  if (read != KeyRead::Missing || !create) return read == KeyRead::Ok;
  randombytes_buf(key, size);
  std::string_view bytes(reinterpret_cast<const char*>(key), size);
  switch (WriteFileAtomically(path, 0600, Placement::CreateNew, bytes)) {
    case WriteResult::Written: return true;
    case WriteResult::TargetExists: return ReadKey(path, key, size) == KeyRead::Ok;
    case WriteResult::Failed: break;
  }
  sodium_memzero(key, size);
  return false;
}

}  // namespace platform
