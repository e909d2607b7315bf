// Transfers of stored messages to clients on worker threads, at most 20 at a
// time, so that a long message never holds up the window thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/server_context.h"

inline constexpr int kMailFetchSlots = 20;

// Sets the count of running transfers to 0 (at startup).
void ResetMailFetchCount();

// Running transfers, 0 to 20.
int MailFetchCount();

// Starts streaming the file to the socket; with close_after the connection
// is closed through `server` on the window thread when the transfer is done. Callers test
// MailFetchCount() first; false when no slot or thread could be had (the
// caller then gives its busy reply). `reply` ("+OK n octets") is sent by
// the transfer thread ahead of the message, in the same send as its first
// bytes: only when the transfer happens, and never behind any of them.
// When the file cannot be opened (another server sharing the mailbox
// deleted it after it was listed), `gone` goes out instead of the reply,
// so the client never waits for a text that does not come.
bool StartMailFetch(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& path,
                    bool close_after, const std::string& reply = {}, const std::string& gone = {});

// The bytes a job makes go out through this; false once the connection
// has failed (the job should stop).
using FetchSink = std::function<bool(std::string_view)>;
using FetchJob = std::function<void(const FetchSink&)>;

// A transfer whose bytes `job` makes on the worker thread (the reading
// view parses the message there); the sink gathers them into sends as a
// message transfer does, and the connection is closed after the job.
// Slots as for StartMailFetch.
bool StartMailFetchJob(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, FetchJob job);

// A transfer of the first chunks only (POP3 TOP): at most `chunks` chunks,
// then ".\r\n" when the message goes on beyond them (a message that ends
// within them has sent its own "." line). When the file cannot be opened,
// `openFailure` is sent instead (after `reply`); a fatal send error is
// logged. Slots and the reply as for StartMailFetch.
bool StartMailFetchTop(ServerContext& server, const std::shared_ptr<CClientSocket>& socket, const std::string& path,
                       int chunks, const std::string& openFailure, const std::string& reply);

// Appends the wire form of one stored chunk: a chunk ending in LF loses the
// byte before that LF (stored lines end CR CR LF and go out ending CR LF);
// any other chunk (part of a line over 253 bytes) is passed on unchanged.
void AppendWireChunk(std::string& out, std::string_view chunk);

// The wire form of stored chunks taken in order. A chunk boundary can fall
// between the CR CR and the LF of a stored line end (a received line of 251
// characters, or 251 + 253k, is a 253-byte piece and then an LF alone); the
// byte to drop is then the piece's last CR. So the last byte of a piece is
// held back until the next chunk shows whether it goes: every stored
// CR CR LF leaves as CR LF wherever the chunks end.
class WireConverter {
 public:
  void Chunk(std::string& out, std::string_view chunk);
  // Sends the byte held back, once no chunk follows.
  void Finish(std::string& out);
  bool Holding() const { return held_; }

 private:
  bool held_ = false;
  char heldByte_ = 0;
};

// Reads stored chunks as the transfers do: up to 253 bytes, through the
// next LF. A read that reaches the end of the file yields nothing, so a
// last line without line end is never sent.
class StoredChunkReader {
 public:
  explicit StoredChunkReader(const std::string& path);
  ~StoredChunkReader();
  bool IsOpen() const { return fd_ >= 0; }
  // False at the end of the file (nothing of that read to send).
  bool Next(std::string& chunk);
  // Appends the wire form of whole chunks, exactly as Next and a
  // WireConverter would give them, until `want` bytes are out; scans spans
  // instead of bytes. False once the file has ended (the held byte is out).
  bool AppendWire(std::string& out, std::size_t want);

 private:
  int Get();
  bool Refill();
  // The whole lines of at most 253 bytes from the read position on, while
  // no chunk is half read and no byte held back; stops before `want`.
  void AppendShortLines(std::string& out, std::size_t want);
  std::string partial_;  // the chunk read so far, when a read ended inside it
  WireConverter wire_;
  int fd_ = -1;
  char buf_[256 * 1024];
  std::size_t len_ = 0, pos_ = 0;
};

// Whether a send error code ends a transfer.
bool IsFatalSendError(int code);
// The log text for a fatal send error code, or nullptr.
const char* SendErrorText(int code);
