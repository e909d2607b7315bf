// Buffered files with the original platform's text-mode translation: every LF
// written is stored as CR LF, and on reading every stored CR LF is delivered
// as LF (a lone CR stays). Raw mode passes bytes unchanged. The mail store
// formats depend on this exact translation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

enum class FileMode {
  Read,       // "r": must exist
  Write,      // "w": create or truncate
  Append,     // "a": create, every write goes to the end
  ReadWrite,  // "r+": must exist
};

class TextFile {
 public:
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  TextFile(TextFile&& other) noexcept;
  TextFile& operator=(TextFile&& other) noexcept;

  // Path may use '\' or '/'; names are matched ignoring ASCII case
  // (see paths.h). raw = true opens without translation. New files get
  // mode 0600 when private_file is set, 0644 otherwise.
  bool Open(const std::string& path, FileMode mode, bool raw = false, bool private_file = false);
  // The same for a name the server made itself (NameCase::AsGiven).
  bool OpenAsGiven(const std::string& path, FileMode mode, bool raw = false);
  bool IsOpen() const { return file_ != nullptr; }

  // Writes the bytes (translated in text mode). False on any failure; a
  // failure stays sticky until Close, as a stream error does.
  bool Write(std::string_view bytes);

  // As fgets with a buffer of max_chars + 1 bytes: delivers up to max_chars
  // characters or through the next (delivered) LF. Returns false when nothing
  // could be read. AtEof() tells whether this read reached the end of the
  // file: a line ending in LF does not, the attempt after the last line does,
  // and so does a last line without line end.
  bool ReadLine(std::string& out, std::size_t max_chars = 254);
  bool AtEof() const { return eof_; }

  // Raw reads (no translation, even in text mode): up to n bytes.
  std::size_t ReadBytes(char* buf, std::size_t n);

  // Flushes buffers to the kernel, then fsyncs the file. False on failure.
  bool Sync();
  // Closes; false when a buffered write failed or close failed.
  bool Close();

  // Length in bytes of the stored file (as on disk).
  long long Size() const;
  bool Failed() const { return failed_; }

 private:
  bool OpenResolved(std::string real, FileMode mode, bool raw, bool private_file);
  int GetChar();  // one translated character, or EOF
  // C streams need a seek between a read and a following write (and back).
  enum class LastOp { None, Read, Write };
  bool PrepareFor(LastOp op);
  std::FILE* file_ = nullptr;
  LastOp last_op_ = LastOp::None;
  bool raw_ = false;
  bool eof_ = false;
  bool failed_ = false;
  std::string path_;
};

// The bytes a text-mode write stores for `text`: every LF becomes CR LF.
// For whole files written at once (see atomic_file.h).
std::string TextModeBytes(std::string_view text);
void AppendTextModeBytes(std::string& out, std::string_view text);
// The text a text-mode read delivers for stored bytes: every CR LF becomes
// LF, any other CR stays.
std::string TextModeText(std::string_view stored);

// Reads a whole file as stored bytes; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& out);

}  // namespace platform
