// AES-256-ECB and MD5 from OpenSSL's libcrypto.
#if !defined(_WIN32)

#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace kaz::platform {
namespace {

// EVP takes int lengths; larger inputs go through in chunks of whole blocks.
constexpr uint32_t kMaxChunk = 1u << 30;

// The AES-256-ECB implementation, fetched once per process. Initialising OpenSSL before the
// fetch registers its exit-time cleanup first, so this handle is released before it runs.
class Cipher {
 public:
  // Gives null when the fetch failed; since the instance is built only once, it then stays null
  // for the rest of the process.
  static const EVP_CIPHER* Get() {
    static const Cipher instance;  // initialised once, thread-safely
    return instance.cipher_;
  }

 private:
  Cipher() {
    if (OPENSSL_init_crypto(0, nullptr) == 1) cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  }
  ~Cipher() { EVP_CIPHER_free(cipher_); }
  EVP_CIPHER* cipher_ = nullptr;
};

// The size must be a multiple of the 16-byte block. With 20 bytes EVP would write only 16, and the
// comparison of written with chunk turns that into a failure. No final call is needed, as whole
// blocks come out at once with padding off.
bool RunBlocks(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t size) {
  if (ctx == nullptr) return false;
  while (size > 0) {
    const uint32_t chunk = std::min(size, kMaxChunk);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(chunk))
                           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(chunk));
    if (ok != 1 || written != static_cast<int>(chunk)) return false;
    in += chunk;
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace

// Each direction has its own context, so one key setup serves both Encrypt and Decrypt; keyed is
// true only while both are ready.
struct Aes256Ecb::Impl {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  bool keyed = false;
};

Aes256Ecb::Aes256Ecb() : impl_(new Impl) {}

Aes256Ecb::~Aes256Ecb() {
  // Freeing a null context does nothing, so an object that never got a key needs no special case.
  EVP_CIPHER_CTX_free(impl_->encrypt);
  EVP_CIPHER_CTX_free(impl_->decrypt);
}

bool Aes256Ecb::SetKey(const uint8_t key[kAes256KeySize]) {
  // Cleared first, so a failed key change leaves the object refusing to work rather than running
  // on the old key or on one half-replaced.
  impl_->keyed = false;
  const EVP_CIPHER* cipher = Cipher::Get();
  if (cipher == nullptr) return false;
  // Contexts are created on first use and reused by later key changes.
  if (impl_->encrypt == nullptr) impl_->encrypt = EVP_CIPHER_CTX_new();
  if (impl_->decrypt == nullptr) impl_->decrypt = EVP_CIPHER_CTX_new();
  // The chain stops at the first failure. Padding is switched off after each init; with it on,
  // decryption would hold back the last block, so 32 bytes would yield 16 and RunBlocks would
  // fail.
  impl_->keyed = impl_->encrypt != nullptr && impl_->decrypt != nullptr &&
                 EVP_EncryptInit_ex(impl_->encrypt, cipher, nullptr, key, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(impl_->encrypt, 0) == 1 &&
                 EVP_DecryptInit_ex(impl_->decrypt, cipher, nullptr, key, nullptr) == 1 &&
                 EVP_CIPHER_CTX_set_padding(impl_->decrypt, 0) == 1;
  return impl_->keyed;
}

bool Aes256Ecb::HasKey() const { return impl_->keyed; }

bool Aes256Ecb::Encrypt(const uint8_t* in, uint8_t* out, uint32_t size) {
  return impl_->keyed && RunBlocks(impl_->encrypt, true, in, out, size);
}

bool Aes256Ecb::Decrypt(const uint8_t* in, uint8_t* out, uint32_t size) {
  return impl_->keyed && RunBlocks(impl_->decrypt, false, in, out, size);
}

bool Md5Digest(const void* data, size_t size, uint8_t digest[kMd5Size]) {
  static const uint8_t kEmpty = 0;
  unsigned int length = 0;
  // With size 0 the data pointer may be null, so a valid address stands in for it; no byte is read
  // from there.
  if (EVP_Digest(size == 0 ? &kEmpty : data, size, digest, &length, EVP_md5(), nullptr) != 1 ||
      length != kMd5Size) {
    // On failure the caller gets zeros, not a partly written digest.
    std::memset(digest, 0, kMd5Size);
    return false;
  }
  return true;
}

// OPENSSL_cleanse is used since a plain memset before a buffer is freed may be optimised away.
void WipeMemory(void* p, size_t size) { OPENSSL_cleanse(p, size); }

}  // namespace kaz::platform

#endif  // !_WIN32
