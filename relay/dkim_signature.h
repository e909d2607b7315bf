// DKIM signatures (RFC 6376) of the mail the relay sends, made with
// libopendkim: relaxed/relaxed, SHA-256, an RSA or an Ed25519 key
// (RFC 8463), over a fixed list of header fields with From oversigned.
#pragma once

#include <string>
#include <string_view>

struct DkimKey {
  std::string domain;    // d=
  std::string selector;  // s=
  std::string pem;       // the private key, PEM: RSA or Ed25519
};

// The domain of the From field's address in a message header (lines ending
// LF or CR LF), lower case; "" when there is no From field or no address.
std::string FromDomain(std::string_view header);

// One signature in the making: the message goes in piece by piece, header
// and body as the receiver holds them (lines ending CR LF, no stuffing).
class DkimSigning {
 public:
  explicit DkimSigning(const DkimKey& key);
  ~DkimSigning();
  DkimSigning(const DkimSigning&) = delete;
  DkimSigning& operator=(const DkimSigning&) = delete;

  void Add(std::string_view bytes);
  // The "DKIM-Signature:" field, folded, each line ending CR LF; "" with
  // the reason in `why` when the key or the message could not be signed.
  std::string Finish(std::string& why);

 private:
  struct dkim* dkim_ = nullptr;
  std::string why_;  // the first failure; signing stops there
};
