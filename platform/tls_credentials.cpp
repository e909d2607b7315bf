/*
 * Loads a certificate chain and key into an OpenSSL server context, and makes a self-signed pair
 * of such files. Load hands the context to its owner at once, then sets the protocol rules, the
 * certificate and the key in that order, and refuses a leaf outside its dates.
 * MakeSelfSignedCertificate builds everything in memory and touches the disk only once the
 * certificate is signed and encoded. A failed OpenSSL step is turned into text by one helper,
 * which also empties the thread's error queue.
 */
#include "platform/tls_credentials.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Mozilla's "intermediate" configuration (TLS 1.2 ciphers; TLS 1.3 keeps
// OpenSSL's own suites, all of which it allows).
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, and its queue emptied.
std::string OpenSslError(const std::string& what) {
  // Takes the oldest queued entry, so it must run before the clear; with an empty queue the caller
  // gets `what` alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

std::string Text(BIO* bio) {
  char* data = nullptr;
  // The BIO still owns these bytes, so they are copied out before the caller frees it.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// "CN=host, valid until Dec 19 06:00:00 2027 GMT".
std::string Describe(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without ESC_MSB, bytes above 127 are printed as they are, so a UTF-8 name stays readable.
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  BIO_puts(bio, ", valid until ");
  ASN1_TIME_print(bio, X509_get0_notAfter(cert));
  std::string text = Text(bio);
  BIO_free(bio);
  return text;
}

}  // namespace

// Drops one reference only: an SSL session holds its own on the context and may outlive this
// object.
TlsCredentials::~TlsCredentials() { SSL_CTX_free(context_); }

std::unique_ptr<TlsCredentials> TlsCredentials::Load(const std::string& certFile, const std::string& keyFile,
                                                     std::string& error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    error = OpenSslError("cannot make a TLS context");
    return nullptr;
  }
  // Owned from here on, so each early return below frees the context.
  std::unique_ptr<TlsCredentials> credentials(new TlsCredentials(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation: neither serves a mail client.
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle TLS connection gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_cipher_list(context, kCiphers) != 1) {
    error = OpenSslError("cannot set the cipher list");
    return nullptr;
  }
  const std::string cert = ResolvePath(certFile), key = ResolvePath(keyFile);
  // The certificate goes in before the key, because the key is compared with the certificate
  // already loaded.
  if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1) {
    error = OpenSslError("cannot read the certificate " + certFile);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL compares the key with the certificate while it takes it.
    bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    // The reason was peeked at above because OpenSslError empties the queue.
    error = OpenSslError(mismatch ? "the key " + keyFile + " does not belong to the certificate " + certFile
                                  : "cannot read the key " + keyFile);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    error = OpenSslError("the key " + keyFile + " does not belong to the certificate " + certFile);
    return nullptr;
  }
  // Borrowed from the context, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(context);
  // The result is negative for a past time, positive for a future one and 0 for one that cannot be
  // read; `<= 0` here and `>= 0` below both refuse the unreadable case.
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) {
    error = "the certificate " + certFile + " has expired";
    return nullptr;
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) {
    error = "the certificate " + certFile + " is not valid yet";
    return nullptr;
  }
  credentials->description_ = Describe(leaf);
  return credentials;
}

bool MakeSelfSignedCertificate(const std::string& host, const std::string& certFile, const std::string& keyFile,
                               std::string& error) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // From here each step runs only while `ok` holds, so the first failure skips the rest and still
  // reaches the frees at the end, which accept null.
  bool ok = key != nullptr && cert != nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  ok = ok && X509_set_version(cert, 2) == 1;
  // A random serial: two certificates made for one host are never alike.
  unsigned char serial[16];
  ok = ok && RAND_bytes(serial, sizeof serial) == 1;
  serial[0] &= 0x7f;  // a positive number
  // Read as big-endian, so serial[0] is the top byte and clearing its high bit keeps the number
  // below 2^127.
  BIGNUM* number = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
  ok = ok && number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) != nullptr;
  X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
  // OpenSSL takes at most 64 characters for a common name, so a longer host fails here.
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()),
                                        -1, -1, 0) == 1;
  // `name` points into the certificate, so the CN must be in place before it is copied as the
  // issuer.
  ok = ok && X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1;
  // RFC 6125: clients match the host against the DNS names, not the CN.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (const std::string& extension :
       {"subjectAltName=DNS:" + host, std::string("basicConstraints=critical,CA:FALSE"),
        std::string("keyUsage=critical,digitalSignature"), std::string("extendedKeyUsage=serverAuth")}) {
    // Split at the first '=': "basicConstraints=critical,CA:FALSE" gives "basicConstraints" and
    // "critical,CA:FALSE".
    std::size_t eq = extension.find('=');
    X509_EXTENSION* ext =
        ok ? X509V3_EXT_conf(nullptr, &v3, extension.substr(0, eq).c_str(), extension.substr(eq + 1).c_str()) : nullptr;
    ok = ok && ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stored a copy, so ours is freed on each round.
    X509_EXTENSION_free(ext);
  }
  // Signed last, since the signature covers every field set above; success returns its size, hence
  // `> 0`.
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;

  BIO* keyText = BIO_new(BIO_s_mem());
  BIO* certText = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written without a passphrase.
  ok = ok && PEM_write_bio_PrivateKey(keyText, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
       PEM_write_bio_X509(certText, cert) == 1;
  if (!ok) error = OpenSslError("cannot make the certificate");
  // Key first: if this write fails, the certificate file is left untouched.
  if (ok && WriteFileAtomically(keyFile, 0600, Placement::Replace, Text(keyText)) != WriteResult::Written) {
    error = "cannot write " + keyFile;
    ok = false;
  }
  if (ok && WriteFileAtomically(certFile, 0644, Placement::Replace, Text(certText)) != WriteResult::Written) {
    error = "cannot write " + certFile;
    ok = false;
  }
  BIO_free(keyText);
  BIO_free(certText);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace platform
