// TLS credentials: a server's certificate chain and private key, checked and
// loaded into an OpenSSL 3 context for TLS 1.2 and 1.3 only, and a
// self-signed pair for tests and a first start. The context is what the
// socket layer's TLS sessions are made from.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace platform {

class TlsCredentials {
 public:
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // The chain (the server's certificate first, as certbot's fullchain.pem
  // holds it) and its key, both PEM. Null, with `error` saying why, when a
  // file cannot be read, the key does not match the certificate, or the
  // certificate has expired or is not valid yet.
  static std::unique_ptr<TlsCredentials> Load(const std::string& certFile, const std::string& keyFile,
                                              std::string& error);

  ssl_ctx_st* Context() const { return context_; }
  // The certificate's subject and its last day, for the log.
  const std::string& Description() const { return description_; }

 private:
  explicit TlsCredentials(ssl_ctx_st* context) : context_(context) {}
  ssl_ctx_st* context_;
  std::string description_;
};

// Writes a self-signed certificate for `host` (its common name and DNS
// subject alternative name, valid for a year, ECDSA P-256 with SHA-256) and
// its key, the key readable by its owner only (mode 0600). Existing files
// are replaced. False, with `error`, on any failure.
bool MakeSelfSignedCertificate(const std::string& host, const std::string& certFile, const std::string& keyFile,
                               std::string& error);

}  // namespace platform
