// Buffered files with CR LF text-mode translation over binary C streams.
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/paths.h"

namespace platform {
namespace {

// Opens for writing with O_CREAT, giving a file this call creates the wanted
// mode whatever the umask; an existing file keeps its mode.
int OpenForWriting(const std::string& path, int extra_flags, mode_t mode) {
  // Appends mostly go to a file that exists (an envelope taking its next
  // recipient): one open, not a refused create first.
  if ((extra_flags & O_APPEND) != 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | extra_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | extra_flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed between the two opens: try creating it again.
  }
  return -1;
}

}  // namespace

TextFile::~TextFile() {
  if (file_ != nullptr) std::fclose(file_);
}

TextFile::TextFile(TextFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      last_op_(std::exchange(other.last_op_, LastOp::None)),
      raw_(other.raw_),
      eof_(std::exchange(other.eof_, false)),
      failed_(std::exchange(other.failed_, false)),
      path_(std::move(other.path_)) {}

TextFile& TextFile::operator=(TextFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    last_op_ = std::exchange(other.last_op_, LastOp::None);
    raw_ = other.raw_;
    eof_ = std::exchange(other.eof_, false);
    failed_ = std::exchange(other.failed_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool TextFile::Open(const std::string& path, FileMode mode, bool raw, bool private_file) {
  return OpenResolved(ResolvePath(path), mode, raw, private_file);
}

bool TextFile::OpenAsGiven(const std::string& path, FileMode mode, bool raw) {
  return OpenResolved(ResolvePath(path, NameCase::AsGiven), mode, raw, false);
}

bool TextFile::OpenResolved(std::string real, FileMode mode, bool raw, bool private_file) {
  if (file_ != nullptr) Close();
  path_ = std::move(real);
  raw_ = raw;
  eof_ = false;
  failed_ = false;
  last_op_ = LastOp::None;
  const mode_t perm = private_file ? 0600 : 0644;

  switch (mode) {
    case FileMode::Read: file_ = std::fopen(path_.c_str(), "rb"); break;
    case FileMode::ReadWrite: file_ = std::fopen(path_.c_str(), "r+b"); break;
    case FileMode::Write:
    case FileMode::Append: {
      if (FileFaultInjected("create", path_)) return false;
      const bool append = mode == FileMode::Append;
      int fd = OpenForWriting(path_, append ? O_APPEND : O_TRUNC, perm);
      if (fd < 0) return false;
      file_ = ::fdopen(fd, append ? "ab" : "wb");
      if (file_ == nullptr) {
        ::close(fd);
      } else if (!append) {
        // Whole messages are written this way: 64 KiB per write(2), not 4.
        std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
      }
      break;
    }
  }
  return file_ != nullptr;
}

bool TextFile::PrepareFor(LastOp op) {
  if (file_ == nullptr) return false;
  if (last_op_ != LastOp::None && last_op_ != op) {
    // ISO C 7.21.5.3: switching direction needs a positioning call.
    if (std::fseek(file_, 0, SEEK_CUR) != 0) return false;
  }
  last_op_ = op;
  return true;
}

bool TextFile::Write(std::string_view bytes) {
  if (file_ == nullptr || failed_) return false;
  if (FileFaultInjected("write", path_) || !PrepareFor(LastOp::Write)) {
    failed_ = true;
    return false;
  }
  if (raw_) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    return !failed_;
  }
  // Text mode: translated into a buffer kept for the thread, then handed to
  // the stream in one call (a call per line costs more than the copy).
  thread_local std::string translated;
  translated.clear();
  AppendTextModeBytes(translated, bytes);
  if (!translated.empty() && std::fwrite(translated.data(), 1, translated.size(), file_) != translated.size()) {
    failed_ = true;
  }
  if (translated.capacity() > 1024 * 1024) std::string().swap(translated);  // no large buffer kept
  return !failed_;
}

int TextFile::GetChar() {
  int c = std::getc(file_);
  if (c == EOF) {
    eof_ = eof_ || std::feof(file_) != 0;
    return EOF;
  }
  if (raw_ || c != '\r') return c;
  // A stored CR LF is one LF; any other CR is delivered as it stands.
  int next = std::getc(file_);
  if (next == '\n') return '\n';
  if (next == EOF) {
    eof_ = eof_ || std::feof(file_) != 0;
  } else {
    std::ungetc(next, file_);
  }
  return '\r';
}

bool TextFile::ReadLine(std::string& out, std::size_t max_chars) {
  out.clear();
  eof_ = false;
  if (!PrepareFor(LastOp::Read)) return false;
  while (out.size() < max_chars) {
    int c = GetChar();
    if (c == EOF) break;
    out.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !out.empty() || max_chars == 0;
}

std::size_t TextFile::ReadBytes(char* buf, std::size_t n) {
  eof_ = false;
  if (!PrepareFor(LastOp::Read)) return 0;
  std::size_t got = std::fread(buf, 1, n, file_);
  eof_ = std::feof(file_) != 0;
  return got;
}

bool TextFile::Sync() {
  if (file_ == nullptr) return false;
  bool ok = !FileFaultInjected("sync", path_) && std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // Data that failed to reach the disk is lost; Close must say so too.
  if (!ok) failed_ = true;
  return ok;
}

bool TextFile::Close() {
  if (file_ == nullptr) return false;
  bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  last_op_ = LastOp::None;
  return ok;
}

long long TextFile::Size() const {
  if (file_ == nullptr) return -1;
  // Buffered writes count as stored: the caller has written them.
  if (last_op_ == LastOp::Write) std::fflush(file_);
  struct stat st;
  if (::fstat(::fileno(file_), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

std::string TextModeBytes(std::string_view text) {
  std::string stored;
  AppendTextModeBytes(stored, text);
  return stored;
}

void AppendTextModeBytes(std::string& stored, std::string_view text) {
  stored.reserve(stored.size() + text.size() + text.size() / 16);
  // Whole spans up to each LF: a message is mostly line text.
  while (!text.empty()) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    std::size_t span = lf == nullptr ? text.size() : static_cast<const char*>(lf) - text.data();
    stored.append(text.data(), span);
    if (lf == nullptr) break;
    stored.append("\r\n", 2);
    text.remove_prefix(span + 1);
  }
}

std::string TextModeText(std::string_view stored) {
  std::string text;
  text.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n') continue;
    text.push_back(stored[i]);
  }
  return text;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  std::FILE* f = std::fopen(ResolvePath(path).c_str(), "rb");
  if (f == nullptr) return false;
  char block[64 * 1024];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  bool ok = std::ferror(f) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) out.clear();
  return ok;
}

}  // namespace platform
