// Secret settings sealed with libsodium secretbox (XSalsa20-Poly1305).
#include "platform/secret_box.h"

#include <sodium.h>

#include <mutex>
#include <vector>

#include "platform/key_file.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Turns a secret text into a printable line value and back, using one symmetric key held in a
// file. Sealing lays out nonce, then authenticated cipher text, in one buffer and encodes it as
// base64 behind a prefix; opening undoes those steps in reverse. Both load the key anew per call,
// under the mutex that also guards the key path.
constexpr std::string_view kSealedPrefix = "sealed:";

std::mutex g_mutex;
std::string g_key_file = "registry.key";

bool SodiumReady() {
  // The static initialises once even with concurrent callers; sodium_init returns 1 when already
  // initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The key, zeroed when it goes out of scope.
struct Key {
  unsigned char bytes[crypto_secretbox_KEYBYTES];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

bool LoadKey(const std::string& path, bool create, Key& key) {
  return LoadKeyFile(path, create, key.bytes, sizeof key.bytes);
}

}  // namespace

void SetSecretKeyFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_key_file = path;
}

std::optional<std::string> SealSecret(std::string_view plain) {
  if (!SodiumReady()) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_mutex);
  Key key;
  // Sealing may create the key; opening passes false, since a new key could not open an existing
  // value.
  if (!LoadKey(ResolvePath(g_key_file), true, key)) return std::nullopt;

  std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = blob.data();
  // A fresh random nonce per call makes equal texts seal differently, so sealed values cannot be
  // compared for equality.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  static const unsigned char kNothing = 0;  // a valid pointer for an empty text
  const unsigned char* message = plain.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(plain.data());
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, message, plain.size(), nonce, key.bytes);

  // The length macro counts the NUL: an empty text gives 24 + 16 = 40 bytes, 56 characters, size
  // 57.
  std::string encoded(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), blob.data(), blob.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(encoded.size() - 1);  // the terminating NUL
  return std::string(kSealedPrefix) + encoded;
}

bool IsSealedSecret(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

std::optional<std::string> OpenSecret(std::string_view sealed) {
  if (!IsSealedSecret(sealed) || !SodiumReady()) return std::nullopt;
  std::string_view encoded = sealed.substr(kSealedPrefix.size());

  std::vector<unsigned char> blob(encoded.size() / 4 * 3 + 3);
  std::size_t blob_len = 0;
  const char* end = nullptr;
  // With an end pointer given, decoding stops at a foreign character without failing, so end must
  // be compared too. The minimum length keeps the subtractions below from wrapping.
  if (sodium_base642bin(blob.data(), blob.size(), encoded.data(), encoded.size(), nullptr, &blob_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size() || blob_len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }

  // ReadSetting gets here holding the settings store's mutex, so that one is locked first.
  std::lock_guard<std::mutex> lock(g_mutex);
  Key key;
  if (!LoadKey(ResolvePath(g_key_file), false, key)) return std::nullopt;
  const unsigned char* nonce = blob.data();
  const unsigned char* cipher = nonce + crypto_secretbox_NONCEBYTES;
  std::size_t cipher_len = blob_len - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher, cipher_len, nonce,
                                 key.bytes) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform
