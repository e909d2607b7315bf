// Asynchronous IPv4 and IPv6 stream socket in the manner of a window toolkit's async
// socket: non-blocking, with accept, receive and close notifications called on
// the window thread through the event loop (event_loop.h).
//
// Sending is one ordered path shared by the window thread and worker threads:
// bytes the kernel cannot take at once wait in an outbox, in order, and go out
// when the socket becomes writable, so a reply is never cut and two senders
// never interleave inside one reply. While more than a bounded amount waits
// there, the peer is not read from (flow control).
//
// A connection may turn to TLS as its server (StartTls: at once for a port
// of implicit TLS, after STARTTLS or STLS otherwise). The handshake and the
// records then run inside this object on the same loop, without a thread of
// their own, so the conversations above see the same plain bytes as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event_loop.h"

struct ssl_st;

namespace platform {

class TlsCredentials;

// Binds a socket as CAsyncSocket::Create does for a listener and closes it
// at once: 0 when a listener could take the port now, else the WSA error
// code (WSAEADDRINUSE, WSAEACCES for a low port without the capability).
int ProbeListenPort(unsigned port, bool dualStack);

class CAsyncSocket : public EventSource, public std::enable_shared_from_this<CAsyncSocket> {
 public:
  CAsyncSocket() = default;
  ~CAsyncSocket() override;
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // A stream socket bound to every local address on the port (0: the system
  // picks one), with SO_REUSEADDR: IPv6 and IPv4 on one socket when
  // `dualStack` (IPv4 alone, quietly, on a machine without IPv6), else
  // IPv4 only. False with WSAGetLastError() set.
  bool Create(unsigned port, bool dualStack = true);
  // Starts listening and accept notifications. The object must be owned by a
  // shared_ptr.
  bool Listen(int backlog);
  // The port the socket is bound to (useful after Create(0)).
  unsigned LocalPort() const;
  // Accepts one pending connection into `into` (owned by a shared_ptr).
  // False with WSAEWOULDBLOCK when none waits, WSAEMFILE when out of
  // descriptors.
  bool Accept(const std::shared_ptr<CAsyncSocket>& into);
  // Takes over a connected, non-blocking stream socket (an accepted one, or
  // one end of a socketpair in a test harness) and starts its
  // notifications. The object must be owned by a shared_ptr. False with
  // WSAGetLastError() set, the descriptor then closed.
  bool Adopt(int fd);
  // Stops or resumes accept notifications (back-off when out of descriptors).
  void PauseAccept(bool paused);
  // Stops or resumes reading from the peer (a service holding input it
  // cannot take yet): its bytes wait in the kernel, and once that is full
  // the peer's sends wait too. A hang-up is still reported.
  void PauseReceive(bool paused);

  // The peer's address as text: dotted for IPv4 (also when it came in over
  // the dual-stack socket), RFC 5952 text without brackets for IPv6.
  bool GetPeerName(std::string& address, unsigned& port) const;

  // One send; never blocks. Whatever the kernel cannot take now is kept and
  // sent later in order. Returns len, or SOCKET_ERROR when the socket is
  // closed, shut down for sending or failed.
  virtual int Send(const void* data, int len);
  // For worker threads streaming a large body: takes the chunk whole (sent
  // or queued) or not at all; reports WSAEWOULDBLOCK while earlier bytes are
  // still waiting or the kernel takes nothing, so the outbox stays small.
  int SendChunk(const void* data, int len);
  // Caps what the kernel holds for sending (SO_SNDBUF), so bytes the peer
  // is slow to take wait where Unsent() sees them. False on failure.
  bool LimitKernelSendBuffer(int bytes);
  // Bytes given to Send that the kernel has not taken yet.
  std::size_t Unsent() const;
  // Waits up to timeout_ms until a SendChunk is likely to be taken.
  void WaitWritable(int timeout_ms);

  // One receive of at most len bytes: the count, 0 at the peer's close, or
  // SOCKET_ERROR (WSAEWOULDBLOCK when nothing waits).
  int Receive(void* buf, int len);

  // Shuts down the sending side once every waiting byte has gone out.
  void ShutdownSend();
  // Closes exactly once; later calls do nothing. Bytes still waiting are
  // sent by the event loop before the descriptor is closed.
  void Close();
  bool IsOpen() const;

  // Notifications, on the window thread. error is 0 or a WSA code.
  virtual void OnAccept(int error);
  virtual void OnReceive(int error);
  virtual void OnClose(int error);

  void OnEvents(std::uint32_t events) override;

  // Long enough for a phone on a poor link; a client program needs
  // milliseconds.
  static constexpr int kHandshakeTimeoutMs = 20000;
  // Turns the connection to TLS, this side the server, with the
  // credentials' context (kept alive by the session). Bytes sent before the
  // call still go out in clear first; bytes sent after it wait for the
  // handshake, and Receive returns decrypted bytes only. A handshake that
  // fails or does not finish within the time out ends the connection:
  // the peer's close is reported (OnClose) and TlsFailure() says why. A
  // time out of 0 sets none (a harness that runs no timers).
  // Window thread. False when TLS runs already or the session cannot be made.
  bool StartTls(const std::shared_ptr<TlsCredentials>& credentials, int handshakeTimeoutMs = kHandshakeTimeoutMs);
  // StartTls was called (the handshake may still run).
  bool TlsStarted() const;
  // The protocol of the finished handshake ("TLSv1.3"), else empty.
  std::string TlsVersion() const;
  // Why the handshake failed, for the log; empty while none did.
  std::string TlsFailure() const;

 private:
  // Bytes waiting in the outbox beyond which the peer is not read from.
  static constexpr std::size_t kOutboxReadLimit = 64 * 1024;

  enum class TlsPhase : std::uint8_t { Off, Handshake, Open, Failed };

  bool SendableLocked() const;  // sets the error when not
  bool HoldingBackLocked() const;
  bool NotReadingLocked() const;
  std::uint32_t InterestLocked() const;
  void UpdateInterestLocked();
  void FlushOutboxLocked();
  // Hands bytes to the kernel, in clear or as TLS records: how many were
  // taken (0 when none can be now), or -1 when the connection failed.
  long WriteLocked(const char* data, std::size_t len, bool clear);
  void ShutdownWriteLocked();
  // Whether the peer's bytes can be acted on now.
  bool TlsReadableLocked() const;
  // Runs the handshake as far as the bytes at hand allow; false when it failed.
  bool DriveHandshakeLocked();
  void FailTlsLocked(std::string why);
  // What a closing TLS connection still owes its peer, encrypted, with the
  // closing alert; frees the session.
  std::string EndTlsLocked();
  // Reports bytes the TLS session holds decrypted, which the kernel no
  // longer shows as readable, on a later turn of the loop.
  // Only after the service took some (`after_progress`), so one that reads
  // nothing is not called again without end.
  void ScheduleTlsReadLocked(bool after_progress);
  void OnHandshakeTimeout();
  // The plain-text side of a receive notification: 1 when bytes wait, 0
  // when the connection ended (`error` set), -1 when nothing is to be done
  // yet (the handshake goes on, a record is incomplete).
  int PeekTlsLocked(bool hung_up, int& error);
  long WriteTlsLocked(const char* data, std::size_t len);
  int ReceiveTlsLocked(void* buf, int len);
  // Puts the closing alert, once, into the empty outbox as bytes ready for
  // the kernel; false when there is none to send (already queued).
  bool QueueCloseNotifyLocked();
  // The session's further records go to memory: what it writes there.
  std::string WriteToMemoryLocked(bool with_outbox);

  mutable std::mutex mutex_;
  std::condition_variable drained_;
  int fd_ = -1;
  std::uint64_t token_ = 0;
  bool listening_ = false;
  bool accept_paused_ = false;
  bool receive_paused_ = false;
  bool peer_closed_ = false;  // OnClose delivered; no more read interest
  bool send_shut_ = false;    // ShutdownSend asked for
  bool shutdown_done_ = false;
  std::string outbox_;
  std::size_t outbox_offset_ = 0;
  // TLS. While clear_bytes_ > 0 the outbox starts with bytes sent before
  // StartTls, which go out in clear before the handshake may begin; the
  // rest of the outbox is plain text waiting to be encrypted.
  ssl_st* ssl_ = nullptr;
  TlsPhase tls_phase_ = TlsPhase::Off;
  std::size_t clear_bytes_ = 0;
  bool tls_wants_write_ = false;  // the session waits for the kernel to take bytes
  bool tls_read_scheduled_ = false;
  bool tls_closed_ = false;   // the closing alert is made
  int tls_pending_seen_ = 0;  // decrypted bytes waiting when the service was told
  std::string tls_failure_;
};

}  // namespace platform
