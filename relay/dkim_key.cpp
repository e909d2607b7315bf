/*
 * Makes a key pair with OpenSSL, stores the private half in a new file and returns the public half
 * as DNS text. MakeDkimKey turns both halves into text before it touches the disk, so a failure
 * there leaves no file, and it returns the record only after the private key is written.
 * DnsRecords is a separate step that formats that record, with two fixed policies, as zone file
 * lines.
 */
#include "relay/dkim_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string Base64(const unsigned char* bytes, std::size_t size) {
  // EVP_EncodeBlock also writes a closing NUL, which its result does not count: 32 bytes need 44
  // characters and one more, and the resize cuts the text back to 44.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// p= holds the SubjectPublicKeyInfo for RSA (RFC 6376 section 3.6.1) and
// the bare 32 bytes for Ed25519 (RFC 8463 section 4.2).
std::string PublicKeyText(EVP_PKEY* key, DkimKeyType type) {
  if (type == DkimKeyType::Ed25519) {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1) return "";
    return Base64(raw, size);
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it has to be freed with
  // OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) return "";
  std::string text = Base64(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return text;
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the PEM text is not encrypted and can be read
  // without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

bool WriteOwnerOnly(const std::string& path, const std::string& bytes, std::string& why) {
  // O_EXCL makes the call fail when the path exists, even as a symbolic link. The mode applies
  // from creation, so at no moment can others open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + path + (errno == EEXIST ? ": it exists already" : "");
    return false;
  }
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // Closed whether or not the write succeeded; an error here counts too, since some file systems
  // report a failed write only now. The unlink below removes only the file created above.
  const bool closed = ::close(fd) == 0;
  if (written && closed) return true;
  ::unlink(path.c_str());
  why = "cannot write " + path;
  return false;
}

std::string Quoted(const std::string& text) {
  std::string out;
  // An RSA record of 410 characters becomes two strings, of 255 and 155, which readers of the
  // record join with nothing between; an Ed25519 record of 66 fits in one.
  for (std::size_t at = 0; at < text.size(); at += 255) {
    if (!out.empty()) out += ' ';
    out += "\"" + text.substr(at, 255) + "\"";
  }
  return out;
}

}  // namespace

std::string MakeDkimKey(DkimKeyType type, const std::string& path, std::string& why) {
  Key key(type == DkimKeyType::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)),
          EVP_PKEY_free);
  const std::string publicKey = key ? PublicKeyText(key.get(), type) : "";
  const std::string pem = key ? PrivateKeyPem(key.get()) : "";
  if (publicKey.empty() || pem.empty()) {
    why = "cannot make the key";
    return "";
  }
  if (!WriteOwnerOnly(path, pem, why)) return "";
  return std::string("v=DKIM1; k=") + (type == DkimKeyType::Ed25519 ? "ed25519" : "rsa") + "; p=" + publicKey;
}

std::vector<std::string> DnsRecords(const std::string& domain, const std::string& selector,
                                    const std::string& keyRecord) {
  // The names end in a dot, which makes them absolute, so `domain` comes without one: "s1" and
  // "example.org" give "s1._domainkey.example.org.".
  return {
      selector + "._domainkey." + domain + ". IN TXT " + Quoted(keyRecord),
      // Mail for the domain leaves only from its own mail exchangers.
      domain + ". IN TXT " + Quoted("v=spf1 mx -all"),
      // Mail that fails both checks is set aside, and both must name the
      // domain itself (strict alignment): nobody else sends for it.
      "_dmarc." + domain + ". IN TXT " + Quoted("v=DMARC1; p=quarantine; adkim=s; aspf=s"),
  };
}
