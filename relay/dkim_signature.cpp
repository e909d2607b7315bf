#include "relay/dkim_signature.h"

// The library's C header names C's boolean type, which C++ calls bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>

#include "platform/ascii.h"

namespace {

// The fields signed, each as often as it occurs (RFC 6376 section 5.4.2);
// From once more than it occurs, so that no receiver accepts a From added
// on the way (section 8.15).
const char* const kSignedFields[] = {"From",       "To",           "Subject", "Date", "Message-ID",
                                     "MIME-Version", "Content-Type", nullptr};
const char* const kOversignedFields[] = {"From", nullptr};

// One library handle for the process: it holds only options, and each
// signing has a handle of its own, so the relay workers share it.
DKIM_LIB* Library() {
  static DKIM_LIB* const library = [] {
    DKIM_LIB* lib = dkim_init(nullptr, nullptr);
    // Each list goes in as its pointer, sized as one.
    const char** signed_ = const_cast<const char**>(kSignedFields);
    const char** oversigned = const_cast<const char**>(kOversignedFields);
    if (lib != nullptr &&
        (dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, signed_, sizeof signed_) != DKIM_STAT_OK ||
         dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_OVERSIGNHDRS, oversigned, sizeof oversigned) != DKIM_STAT_OK)) {
      dkim_close(lib);
      lib = nullptr;
    }
    return lib;
  }();
  return library;
}

// The signing algorithm that fits the key, or DKIM_SIGN_UNKNOWN.
dkim_alg_t AlgorithmOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return DKIM_SIGN_UNKNOWN;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return DKIM_SIGN_UNKNOWN;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA: return DKIM_SIGN_RSASHA256;
    case EVP_PKEY_ED25519: return DKIM_SIGN_ED25519SHA256;
    default: return DKIM_SIGN_UNKNOWN;
  }
}

std::string StatusText(DKIM* dkim, DKIM_STAT status) {
  const char* detail = dkim != nullptr ? dkim_geterror(dkim) : nullptr;
  if (detail != nullptr && *detail != '\0') return detail;
  const char* text = dkim_getresultstr(status);
  return text != nullptr ? text : "status " + std::to_string(status);
}

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// The value of the first From field, unfolded (RFC 5322 section 2.2.3).
std::string FromValue(std::string_view header) {
  std::string value;
  bool inFrom = false;
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    const bool continued = line.front() == ' ' || line.front() == '\t';
    if (inFrom && continued) {
      value += line;
      continue;
    }
    if (inFrom) break;
    const std::size_t colon = line.find(':');
    if (!continued && colon != std::string_view::npos &&
        platform::EqualsIgnoreCase(Trimmed(line.substr(0, colon)), "from")) {
      inFrom = true;
      value = line.substr(colon + 1);
    }
  }
  return value;
}

// Comments (RFC 5322 section 3.2.2) can hold an '@' of their own.
std::string WithoutComments(const std::string& text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) out += c;
    if (c == ')' && depth > 0) --depth;
  }
  return out;
}

}  // namespace

std::string FromDomain(std::string_view header) {
  std::string value = WithoutComments(FromValue(header));
  // "Name <user@host>": the address is in the angle brackets.
  const std::size_t open = value.rfind('<');
  if (open != std::string::npos) {
    const std::size_t close = value.find('>', open);
    value = value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  const std::size_t atSign = value.rfind('@');
  if (atSign == std::string::npos) return "";
  std::string domain = Trimmed(value.substr(atSign + 1));
  // A list of authors: the first one's domain ends at the comma.
  const std::size_t comma = domain.find_first_of(", \t");
  if (comma != std::string::npos) domain.resize(comma);
  return platform::ToLowerAscii(domain);
}

DkimSigning::DkimSigning(const DkimKey& key) {
  DKIM_LIB* lib = Library();
  if (lib == nullptr) {
    why_ = "the DKIM library did not start";
    return;
  }
  const dkim_alg_t algorithm = AlgorithmOf(key.pem);
  if (algorithm == DKIM_SIGN_UNKNOWN) {
    why_ = "the key is neither an RSA nor an Ed25519 private key in PEM";
    return;
  }
  DKIM_STAT status = DKIM_STAT_OK;
  auto text = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  dkim_ = dkim_sign(lib, text("relay"), nullptr, const_cast<unsigned char*>(text(key.pem)), text(key.selector),
                    text(key.domain), DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, algorithm, -1, &status);
  if (dkim_ == nullptr) why_ = StatusText(nullptr, status);
}

DkimSigning::~DkimSigning() {
  if (dkim_ != nullptr) dkim_free(dkim_);
}

void DkimSigning::Add(std::string_view bytes) {
  if (dkim_ == nullptr || !why_.empty() || bytes.empty()) return;
  // The library reads the bytes only; its interface takes them as mutable.
  const DKIM_STAT status =
      dkim_chunk(dkim_, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size());
  if (status != DKIM_STAT_OK) why_ = StatusText(dkim_, status);
}

std::string DkimSigning::Finish(std::string& why) {
  if (dkim_ != nullptr && why_.empty()) {
    DKIM_STAT status = dkim_chunk(dkim_, nullptr, 0);
    if (status == DKIM_STAT_OK) status = dkim_eom(dkim_, nullptr);
    unsigned char* value = nullptr;
    std::size_t length = 0;
    constexpr char kName[] = "DKIM-Signature";
    if (status == DKIM_STAT_OK) status = dkim_getsighdr_d(dkim_, sizeof kName + 1, &value, &length);
    if (status == DKIM_STAT_OK) {
      std::string field = std::string(kName) + ": ";
      // The library folds with a bare LF; on the wire every line ends CR LF.
      for (std::size_t i = 0; i < length; ++i) {
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) field += '\r';
        field += static_cast<char>(value[i]);
      }
      return field + "\r\n";
    }
    why_ = StatusText(dkim_, status);
  }
  why = why_;
  return "";
}
