#include "mailbox/stored_wire_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "core/spool.h"
#include "platform/paths.h"

namespace {

// The conversion of one open file, shared by the stream and its
// substreams. The message ends before the stored end of data (its last
// line "."), and a line the client dot-stuffed loses its first dot (RFC
// 5321 section 4.5.2), as the receiver of the data phase would hold it. A wire offset maps to a file offset only by
// scanning, so scans leave checkpoints behind: a seek goes back to the last checkpoint before its target and scans at
// most kCheckpointBytes from there.
class WireView {
 public:
  WireView(int fd, std::int64_t limit) : fd_(fd), limit_(limit) {}
  ~WireView() { ::close(fd_); }
  WireView(const WireView&) = delete;
  WireView& operator=(const WireView&) = delete;

  std::int64_t Position() const { return wire_; }

  // Up to len wire bytes from the current position; 0 at the end.
  ssize_t Read(char* out, std::size_t len) {
    std::size_t n = 0;
    while (n < len) {
      if (pos_ == len_ && !Refill()) {
        if (cr_) {
          cr_ = false;
          out[n++] = '\r';
          ++wire_;
          continue;
        }
        end_ = wire_;
        break;
      }
      char b = buf_[pos_];
      if (cr_) {
        // A held CR goes out unless it was the CR of a stored CR LF.
        cr_ = false;
        if (b == '\n') ++pos_;
        out[n++] = b == '\n' ? '\n' : '\r';
        ++wire_;
        lineStart_ = b == '\n';
        continue;
      }
      ++pos_;
      if (b == '\r') {
        cr_ = true;
        continue;
      }
      if (b == '.' && lineStart_ && (pos_ < len_ || Refill()) && buf_[pos_] == '.') {
        lineStart_ = false;  // the stuffed dot: the next one is the line's own
        continue;
      }
      out[n++] = b;
      ++wire_;
      lineStart_ = false;
      NoteCheckpoint();
    }
    return static_cast<ssize_t>(n);
  }

  // Moves to wire offset `target`; false when the file ends before it.
  bool Seek(std::int64_t target) {
    if (target == wire_) return true;
    if (target < wire_) {
      auto after = std::upper_bound(marks_.begin(), marks_.end(), target,
                                    [](std::int64_t t, const Mark& m) { return t < m.wire; });
      const Mark& mark = *(after - 1);
      if (::lseek(fd_, mark.file, SEEK_SET) < 0) return false;
      fileBase_ = mark.file;
      len_ = pos_ = 0;
      cr_ = false;
      lineStart_ = mark.lineStart;
      wire_ = mark.wire;
    }
    char skip[4096];
    while (wire_ < target) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof skip, target - wire_));
      if (Read(skip, want) <= 0) return false;
    }
    return true;
  }

  // The whole wire length (scans to the end once); -1 on a read error.
  std::int64_t Length() {
    if (end_ < 0) {
      std::int64_t here = wire_;
      char skip[4096];
      while (Read(skip, sizeof skip) > 0) {
      }
      Seek(here);
    }
    return end_;
  }
  bool AtEnd() const { return end_ >= 0 && wire_ >= end_; }

 private:
  struct Mark {
    std::int64_t wire, file;
    bool lineStart;
  };
  static constexpr std::int64_t kCheckpointBytes = 64 * 1024;

  bool Refill() {
    fileBase_ += static_cast<std::int64_t>(len_);
    len_ = pos_ = 0;
    const std::int64_t left = limit_ - fileBase_;
    if (left <= 0) return false;
    ssize_t got = ::read(fd_, buf_, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf_, left)));
    if (got <= 0) return false;
    len_ = static_cast<std::size_t>(got);
    return true;
  }
  // Only where no CR is held, so a checkpoint needs no more state.
  void NoteCheckpoint() {
    std::int64_t file = fileBase_ + static_cast<std::int64_t>(pos_);
    if (file >= marks_.back().file + kCheckpointBytes) marks_.push_back({wire_, file, lineStart_});
  }

  int fd_;
  char buf_[16 * 1024];
  std::size_t len_ = 0, pos_ = 0;
  std::int64_t fileBase_ = 0;  // file offset of buf_[0]
  std::int64_t wire_ = 0;      // wire offset of the next byte out
  std::int64_t end_ = -1;      // the wire length, once the end was seen
  bool cr_ = false;            // a CR read and not yet sent
  bool lineStart_ = true;      // the next byte out begins a line
  std::int64_t limit_;         // the file offset where the message ends
  std::vector<Mark> marks_{{0, 0, true}};
};

}  // namespace

// GObject type of the stream; each instance holds a share of the view.
struct StoredWireStream {
  GMimeStream parent;
  std::shared_ptr<WireView>* view;
};
struct StoredWireStreamClass {
  GMimeStreamClass parent_class;
};

namespace {
// Where the message of a stored file ends: before its last line "." (the
// stored end of data, "." and the stored line end after the message's own
// last line end), or at the file's end when it has none.
std::int64_t MessageEnd(int fd) {
  constexpr auto kLength = static_cast<std::int64_t>(kStoredDataEnd.size());
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  char tail[kLength];
  if (st.st_size >= kLength && ::pread(fd, tail, kLength, st.st_size - kLength) == kLength &&
      std::string_view(tail, kLength) == kStoredDataEnd) {
    return st.st_size - 4;  // the message's last "\r\r\n" stays
  }
  return st.st_size;
}
}  // namespace

G_DEFINE_TYPE(StoredWireStream, stored_wire_stream, GMIME_TYPE_STREAM)

namespace {

StoredWireStream* Self(GMimeStream* stream) { return reinterpret_cast<StoredWireStream*>(stream); }
WireView& View(GMimeStream* stream) { return **Self(stream)->view; }

GMimeStream* NewStream(const std::shared_ptr<WireView>& view, gint64 start, gint64 end) {
  auto* stream = static_cast<StoredWireStream*>(g_object_new(stored_wire_stream_get_type(), nullptr));
  stream->view = new std::shared_ptr<WireView>(view);
  g_mime_stream_construct(&stream->parent, start, end);
  return &stream->parent;
}

ssize_t StreamRead(GMimeStream* stream, char* buf, size_t len) {
  if (stream->bound_end != -1) {
    if (stream->position >= stream->bound_end) return 0;
    len = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(len), stream->bound_end - stream->position));
  }
  WireView& view = View(stream);
  if (!view.Seek(stream->position)) return 0;
  ssize_t n = view.Read(buf, len);
  if (n > 0) stream->position += n;
  return n;
}
ssize_t StreamWrite(GMimeStream*, const char*, size_t) { return -1; }
int StreamFlush(GMimeStream*) { return 0; }
int StreamClose(GMimeStream*) { return 0; }
gboolean StreamEos(GMimeStream* stream) {
  if (stream->bound_end != -1 && stream->position >= stream->bound_end) return TRUE;
  WireView& view = View(stream);
  return view.Position() == stream->position && view.AtEnd();
}
int StreamReset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}
gint64 StreamLength(GMimeStream* stream) {
  gint64 end = stream->bound_end != -1 ? stream->bound_end : View(stream).Length();
  return end < 0 ? -1 : end - stream->bound_start;
}
gint64 StreamSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  gint64 target = offset;
  if (whence == GMIME_STREAM_SEEK_CUR) target = stream->position + offset;
  if (whence == GMIME_STREAM_SEEK_END) {
    gint64 length = StreamLength(stream);
    if (length < 0) return -1;
    target = stream->bound_start + length + offset;
  }
  if (target < stream->bound_start || (stream->bound_end != -1 && target > stream->bound_end)) return -1;
  stream->position = target;
  return target;
}
gint64 StreamTell(GMimeStream* stream) { return stream->position; }
GMimeStream* StreamSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return NewStream(*Self(stream)->view, start, end);
}

void StreamFinalize(GObject* object) {
  delete reinterpret_cast<StoredWireStream*>(object)->view;
  G_OBJECT_CLASS(stored_wire_stream_parent_class)->finalize(object);
}

}  // namespace

static void stored_wire_stream_class_init(StoredWireStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = StreamFinalize;
  GMimeStreamClass* stream = &klass->parent_class;
  stream->read = StreamRead;
  stream->write = StreamWrite;
  stream->flush = StreamFlush;
  stream->close = StreamClose;
  stream->eos = StreamEos;
  stream->reset = StreamReset;
  stream->seek = StreamSeek;
  stream->tell = StreamTell;
  stream->length = StreamLength;
  stream->substream = StreamSubstream;
}

static void stored_wire_stream_init(StoredWireStream* stream) { stream->view = nullptr; }

GMimeStream* OpenStoredWireStream(const std::string& path) {
  int fd = ::open(platform::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return NewStream(std::make_shared<WireView>(fd, MessageEnd(fd)), 0, -1);
}
