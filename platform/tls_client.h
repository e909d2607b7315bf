// TLS as a client on a connected blocking socket, for the relay's STARTTLS
// (RFC 3207): one process-wide OpenSSL 3 client context (TLS 1.2 minimum,
// the system's trust store) and a session over the socket's descriptor that
// keeps the socket's send and receive time-outs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct ssl_st;

namespace platform {

class TlsClientSession {
 public:
  ~TlsClientSession();
  TlsClientSession(const TlsClientSession&) = delete;
  TlsClientSession& operator=(const TlsClientSession&) = delete;

  // Runs the handshake on `fd` (blocking, with its time-outs), telling the
  // server `peerName` by SNI when that is a host name. With `verify` the
  // certificate must chain to the trust store (SSL_CERT_FILE and
  // SSL_CERT_DIR are honoured) and name `peerName`, a host name or an IPv4
  // address; without it any certificate is taken, as opportunistic TLS
  // does. Null, with `why`, when the handshake fails.
  static std::unique_ptr<TlsClientSession> Start(int fd, const std::string& peerName, bool verify, std::string& why);

  // False with `why` on an error or a time-out.
  bool Send(std::string_view bytes, std::string& why);
  // The count of bytes read, 0 when the peer closed, -1 with `why`.
  long Receive(char* buffer, std::size_t size, std::string& why);
  // The negotiated protocol, "TLSv1.3" or "TLSv1.2".
  std::string Version() const;

 private:
  explicit TlsClientSession(ssl_st* ssl) : ssl_(ssl) {}
  ssl_st* ssl_;
};

}  // namespace platform
