#include "mailbox/mail_fetch.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/paths.h"
#include "platform/winsock_errors.h"

namespace {

// A slot's worker thread is made at the slot's first transfer and then
// waits in the slot for the next one: making and ending a thread per
// message costs more than sending a small one (the freed stack is given
// back with madvise, which interrupts every core the process runs on).
struct MailFetchSlot {
  std::string path;
  int maxChunks = -1;  // -1: the whole file
  bool closeAfter = false;
  std::string openFailure;
  bool failureReplaces = false;  // the failure goes out instead of the reply
  std::string reply;             // goes out first, with the message's first bytes
  FetchJob job;                  // when set, makes the bytes instead of the file
  std::shared_ptr<CClientSocket> connection;
  ServerContext* server = nullptr;
  std::atomic<bool> inUse{false};

  // The worker's send buffer, kept at its size from one transfer to the
  // next: a buffer this large, freed, is handed back to the system, and
  // that interrupts every core the process runs on too.
  std::string batch;

  std::mutex lock;
  std::condition_variable wake;
  bool hasWorker = false;  // window thread only
  bool go = false;         // under lock: a transfer is set up
};

// Never destroyed: parked workers wait on their slots until the process ends.
MailFetchSlot* const g_slots = new MailFetchSlot[kMailFetchSlots];
std::atomic<int> g_mail_fetch_count{0};

// Converted chunks are gathered into one send of this size: the bytes on
// the wire stay exactly the chunks', in order, with far fewer calls.
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr int kWouldBlockWaitMs = 30;

// False when the transfer must stop; `fatal` then holds the error code.
bool SendWhole(CClientSocket& socket, const std::string& bytes, int& fatal) {
  while (socket.SendChunk(bytes.data(), static_cast<int>(bytes.size())) == platform::SOCKET_ERROR) {
    int code = platform::WSAGetLastError();
    if (IsFatalSendError(code)) {
      fatal = code;
      return false;
    }
    if (code != platform::WSAEWOULDBLOCK) return true;  // other errors let the transfer go on
    socket.WaitWritable(kWouldBlockWaitMs);
  }
  return true;
}

void SendMessage(StoredChunkReader& reader, CClientSocket& socket, std::string& batch, const std::string& reply) {
  int fatal = 0;
  bool more = true;
  batch = reply;
  while (more) {
    more = reader.AppendWire(batch, kBatchBytes);
    if (!batch.empty() && !SendWhole(socket, batch, fatal)) return;
    batch.clear();
  }
}

// The first `max` chunks, batched like a whole message. A message of
// exactly `max` chunks has ended too: its own "." line is out, and a second
// one would be taken as the next command's reply.
void SendFirstChunks(StoredChunkReader& reader, CClientSocket& socket, int max, ServerContext& server,
                     const std::string& reply) {
  std::string chunk, batch = reply;
  WireConverter wire;
  bool ended = false;
  int fatal = 0;
  for (int sent = 0; sent < max; ++sent) {
    if (!reader.Next(chunk)) {
      ended = true;
      break;
    }
    wire.Chunk(batch, chunk);
    if (batch.size() >= kBatchBytes) {
      if (!SendWhole(socket, batch, fatal)) break;
      batch.clear();
    }
  }
  if (fatal == 0) {
    // An LF alone next completes the last line sent; it goes with it.
    if (!ended) {
      if (!reader.Next(chunk)) {
        ended = true;
      } else if (chunk == "\n") {
        wire.Chunk(batch, chunk);
        if (!reader.Next(chunk)) ended = true;
      }
    }
    wire.Finish(batch);
    if (!ended) batch += ".\r\n";
    SendWhole(socket, batch, fatal);
  }
  if (fatal != 0) {
    if (const char* why = SendErrorText(fatal)) server.LogMessage(why);
  }
}

void RunJob(MailFetchSlot& slot, CClientSocket& socket) {
  int fatal = 0;
  std::string& batch = slot.batch;
  batch.clear();
  slot.job([&](std::string_view bytes) {
    if (fatal != 0) return false;
    batch.append(bytes);
    if (batch.size() >= kBatchBytes && SendWhole(socket, batch, fatal)) batch.clear();
    return fatal == 0;
  });
  if (fatal == 0 && !batch.empty()) SendWhole(socket, batch, fatal);
  batch.clear();
  slot.job = nullptr;
}

void RunTransfer(MailFetchSlot& slot) {
  std::shared_ptr<CClientSocket> socket = slot.connection;
  if (slot.job) {
    RunJob(slot, *socket);
  } else {
    StoredChunkReader reader(slot.path);
    if (!reader.IsOpen()) {
      std::string text = slot.failureReplaces ? slot.openFailure : slot.reply + slot.openFailure;
      if (!text.empty()) socket->SendText(text);
    } else if (slot.maxChunks < 0) {
      SendMessage(reader, *socket, slot.batch, slot.reply);
    } else {
      SendFirstChunks(reader, *socket, slot.maxChunks, *slot.server, slot.reply);
    }
  }
  if (slot.closeAfter) slot.server->CloseAfterTransfer(socket);
  slot.connection.reset();
}

void SlotWorker(int index) {
  MailFetchSlot& slot = g_slots[index];
  slot.batch.reserve(kBatchBytes + 256);
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(slot.lock);
      slot.wake.wait(hold, [&] { return slot.go; });
      slot.go = false;
    }
    RunTransfer(slot);
    // The slot is free from here on; the count goes down last.
    slot.inUse = false;
    --g_mail_fetch_count;
  }
}

}  // namespace

void ResetMailFetchCount() { g_mail_fetch_count = 0; }
int MailFetchCount() { return g_mail_fetch_count.load(); }

namespace {

bool StartTransfer(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& path,
                   bool close_after, int max_chunks, const std::string& open_failure, const std::string& reply,
                   bool failure_replaces = false, FetchJob job = nullptr) {
  for (int i = 0; i < kMailFetchSlots; ++i) {
    MailFetchSlot& slot = g_slots[i];
    if (slot.inUse) continue;
    slot.inUse = true;
    ++g_mail_fetch_count;
    slot.path = path;
    slot.maxChunks = max_chunks;
    slot.openFailure = open_failure;
    slot.failureReplaces = failure_replaces;
    slot.reply = reply;
    slot.connection = socket;
    slot.server = &server;
    slot.closeAfter = close_after;
    slot.job = std::move(job);
    if (!slot.hasWorker) {
      try {
        std::thread(SlotWorker, i).detach();
        slot.hasWorker = true;
      } catch (const std::system_error&) {
        // No thread: the slot and the count must not stay taken.
        slot.connection.reset();
        slot.job = nullptr;
        slot.inUse = false;
        --g_mail_fetch_count;
        return false;
      }
    }
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      slot.go = true;
    }
    slot.wake.notify_one();
    return true;
  }
  return false;
}

}  // namespace

bool StartMailFetch(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& path,
                    bool close_after, const std::string& reply, const std::string& gone) {
  return StartTransfer(server, socket, path, close_after, -1, gone, reply, !gone.empty());
}

bool StartMailFetchJob(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, FetchJob job) {
  return StartTransfer(server, socket, "", true, -1, "", "", false, std::move(job));
}

bool StartMailFetchTop(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& path,
                       int chunks, const std::string& openFailure, const std::string& reply) {
  return StartTransfer(server, socket, path, false, chunks, openFailure, reply);
}

void AppendWireChunk(std::string& out, std::string_view chunk) {
  if (chunk.size() >= 2 && chunk.back() == '\n') {
    out.append(chunk.substr(0, chunk.size() - 2));
    out.push_back('\n');
  } else {
    out.append(chunk);
  }
}

StoredChunkReader::StoredChunkReader(const std::string& path) {
  fd_ = ::open(platform::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

StoredChunkReader::~StoredChunkReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool StoredChunkReader::Refill() {
  ssize_t n = ::read(fd_, buf_, sizeof buf_);
  if (n <= 0) return false;
  len_ = static_cast<std::size_t>(n);
  pos_ = 0;
  return true;
}

int StoredChunkReader::Get() {
  if (pos_ == len_ && !Refill()) return -1;
  return static_cast<unsigned char>(buf_[pos_++]);
}

void WireConverter::Chunk(std::string& out, std::string_view chunk) {
  if (held_) {
    held_ = false;
    if (chunk == "\n" && heldByte_ == '\r') {
      out.push_back('\n');  // the LF of a line end cut after its CR CR
      return;
    }
    out.push_back(heldByte_);
  }
  if (chunk.empty()) return;
  if (chunk.back() == '\n') {
    AppendWireChunk(out, chunk);
    return;
  }
  out.append(chunk.substr(0, chunk.size() - 1));
  held_ = true;
  heldByte_ = chunk.back();
}

void WireConverter::Finish(std::string& out) {
  if (held_) out.push_back(heldByte_);
  held_ = false;
}

void StoredChunkReader::AppendShortLines(std::string& out, std::size_t want) {
  constexpr std::size_t kChunk = 253;
  const char* p = buf_ + pos_;
  const char* end = buf_ + len_;
  std::size_t base = out.size();
  // No line comes out longer than it is stored, and the last one taken
  // ends at most one chunk past `want`.
  out.resize(base + std::min(len_ - pos_, want - base + kChunk));
  char* w = out.data() + base;
  while (p < end && static_cast<std::size_t>(w - out.data()) < want) {
    const void* lf = std::memchr(p, '\n', std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p)));
    if (lf == nullptr) break;  // a longer line, or one the read cut: chunk by chunk
    std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1;
    // As AppendWireChunk: the byte before the LF stays behind.
    if (n >= 2) {
      std::memcpy(w, p, n - 2);
      w += n - 2;
    }
    *w++ = '\n';
    p += n;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  pos_ = static_cast<std::size_t>(p - buf_);
}

bool StoredChunkReader::AppendWire(std::string& out, std::size_t want) {
  constexpr std::size_t kChunk = 253;
  if (fd_ < 0) return false;
  while (out.size() < want) {
    if (pos_ == len_ && !Refill()) {
      wire_.Finish(out);
      return false;  // a started chunk is never sent
    }
    if (partial_.empty() && !wire_.Holding()) {
      AppendShortLines(out, want);
      if (out.size() >= want || pos_ == len_) continue;
    }
    const char* start = buf_ + pos_;
    std::size_t room = kChunk - partial_.size();
    std::size_t span = std::min(room, len_ - pos_);
    const void* lf = std::memchr(start, '\n', span);
    std::size_t taken = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : span;
    bool complete = lf != nullptr || taken == room;
    if (!complete) {
      partial_.append(start, taken);
    } else if (partial_.empty()) {
      wire_.Chunk(out, std::string_view(start, taken));
    } else {
      partial_.append(start, taken);
      wire_.Chunk(out, partial_);
      partial_.clear();
    }
    pos_ += taken;
  }
  return true;
}

bool StoredChunkReader::Next(std::string& chunk) {
  chunk.clear();
  if (fd_ < 0) return false;
  while (chunk.size() < 253) {
    int c = Get();
    if (c < 0) return false;  // this read reached the end: nothing of it is sent
    chunk.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return true;
}

bool IsFatalSendError(int code) {
  switch (code) {
    case platform::WSAEACCES:
    case platform::WSAEFAULT:
    case platform::WSAEINVAL:
    case platform::WSAEINPROGRESS:
    case platform::WSAENOTSOCK:
    case platform::WSAEMSGSIZE:
    case platform::WSAEOPNOTSUPP:
    case platform::WSAENETDOWN:
    case platform::WSAENETRESET:
    case platform::WSAECONNABORTED:
    case platform::WSAECONNRESET:
    case platform::WSAENOBUFS:
    case platform::WSAENOTCONN:
    case platform::WSAESHUTDOWN:
    case platform::WSANOTINITIALISED: return true;
    default: return false;
  }
}

const char* SendErrorText(int code) {
  switch (code) {
    case 10093: return "A successful AfxSocketInit must occur before using this API.";
    case 10050: return "The Windows Sockets implementation detected that the network subsystem failed.";
    case 10013: return "The requested address is a broadcast address, but the appropriate flag was not set.";
    case 10036: return "A blocking Windows Sockets operation is in progress.";
    case 10014: return "The lpBuf argument is not in a valid part of the user address space.";
    case 10052: return "The connection must be reset because the Windows Sockets implementation dropped it.";
    case 10055: return "The Windows Sockets implementation reports a buffer deadlock.";
    case 10057: return "The socket is not connected.";
    case 10038: return "The descriptor is not a socket.";
    case 10045: return "MSG_OOB was specified, but the socket is not of type SOCK_STREAM.";
    case 10058:
      return "The socket has been shut down; it is not possible to call Send on a socket after ShutDown has been "
             "invoked with nHow set to 1 or 2.";
    case 10040:
      return "The socket is of type SOCK_DGRAM, and the datagram is larger than the maximum supported by the "
             "Windows Sockets implementation.";
    case 10022: return "The socket has not been bound with Bind.";
    case 10053: return "The virtual circuit was aborted due to timeout or other failure.";
    case 10054: return "The virtual circuit was reset by the remote side.";
    default: return nullptr;
  }
}
