/*
 * Encrypts and decrypts buffers with AES-256 in ECB mode through OpenSSL's EVP interface. SetKey
 * must succeed first: it prepares one context per direction, and both are reused by later calls.
 * Encode and Decode handle the padding and the trailing count byte, and pass whole blocks to
 * EncryptBlocks and DecryptBlocks, which check for a key and run the data through RunBlocks.
 */
#include "filters/aes_filter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "foundation/error.h"

namespace kaz {

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kKeySize = 32;
// EVP takes int lengths; larger inputs go through in chunks of whole blocks.
constexpr uint32_t kMaxChunk = 1u << 30;

// The AES-256-ECB implementation, fetched once per process. Initialising OpenSSL before the
// fetch registers its exit-time cleanup first, so this handle is released before it runs.
class Aes256Ecb {
 public:
  static const EVP_CIPHER* Get() {
    static const Aes256Ecb instance;  // initialised once, thread-safely
    return instance.cipher_;
  }

 private:
  Aes256Ecb() {
    // If either call fails, the pointer stays null for the life of the process, and SetKey then
    // reports KeySetupFailed.
    if (OPENSSL_init_crypto(0, nullptr) == 1) cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  }
  ~Aes256Ecb() { EVP_CIPHER_free(cipher_); }
  EVP_CIPHER* cipher_ = nullptr;
};

bool RunBlocks(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* in, uint8_t* out, uint32_t size) {
  while (size > 0) {
    const uint32_t chunk = std::min(size, kMaxChunk);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(chunk))
                           : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(chunk));
    // With whole blocks and padding off, an update puts out exactly as many bytes as it takes in;
    // any other count is an error. Size 0 never enters the loop and succeeds.
    if (ok != 1 || written != static_cast<int>(chunk)) return false;
    in += chunk;
    out += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace

// Both contexts are created by the first SetKey that gets a cipher. `keyed` is true only after
// both were set up with the same key.
struct AESFilter::Context {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  bool keyed = false;
};

AESFilter::AESFilter() : context_(new Context) {}

AESFilter::~AESFilter() {
  // The unique_ptr frees only the struct, so the OpenSSL contexts are released here; freeing a
  // null one does nothing.
  EVP_CIPHER_CTX_free(context_->encrypt);
  EVP_CIPHER_CTX_free(context_->decrypt);
}

bool AESFilter::SetKey(const uint8_t* text, uint32_t length) {
  if (text == nullptr || length == 0 || length > kKeySize) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // Cleared only after the argument check, so a call with bad arguments leaves the previous key in
  // use.
  context_->keyed = false;
  const EVP_CIPHER* cipher = Aes256Ecb::Get();
  if (cipher == nullptr) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  if (context_->encrypt == nullptr) context_->encrypt = EVP_CIPHER_CTX_new();
  if (context_->decrypt == nullptr) context_->decrypt = EVP_CIPHER_CTX_new();
  // A 5-byte text is followed by 27 zero bytes, so texts that differ only in trailing zero bytes
  // give the same key.
  uint8_t key[kKeySize] = {};
  std::memcpy(key, text, length);
  // Padding must be off: otherwise EVP_DecryptUpdate holds back the last block and RunBlocks sees
  // a short count.
  const bool ok = context_->encrypt != nullptr && context_->decrypt != nullptr &&
                  EVP_EncryptInit_ex(context_->encrypt, cipher, nullptr, key, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context_->encrypt, 0) == 1 &&
                  EVP_DecryptInit_ex(context_->decrypt, cipher, nullptr, key, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context_->decrypt, 0) == 1;
  // Wipes the key copy on success and failure alike; a plain memset of a dying local could be
  // optimised away.
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  context_->keyed = true;
  return true;
}

bool AESFilter::EncryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size) {
  if (!context_->keyed) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  if (!RunBlocks(context_->encrypt, true, in, out, size)) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  return true;
}

bool AESFilter::DecryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size) {
  if (!context_->keyed) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  if (!RunBlocks(context_->decrypt, false, in, out, size)) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  return true;
}

bool AESFilter::Encode(const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (!context_->keyed) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  // Computed in 64 bits, since rounding up a size near 4 GiB would wrap in 32. For n = 20, padded
  // is 32 and m is 33.
  const uint64_t padded = (static_cast<uint64_t>(n) + kBlock - 1) / kBlock * kBlock;
  if (padded + 1 > UINT32_MAX) {  // the encrypted form would not fit in a Buffer
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  const uint32_t m = static_cast<uint32_t>(padded) + 1;
  if (!output.SetBufferSize(m)) return false;

  const uint8_t* in = input.Data();
  uint8_t* out = output.Data();
  const uint32_t whole = n / kBlock * kBlock;
  if (!EncryptBlocks(in, out, whole)) return false;
  // For n = 20, 16 bytes are already done and the last 4 go through a zero-filled block, so
  // nothing is read past the input's end.
  if (whole < n) {
    uint8_t last[kBlock] = {};
    std::memcpy(last, in + whole, n - whole);
    if (!EncryptBlocks(last, out + whole, kBlock)) return false;
  }
  // The padding count; for n = 20 it is 33 - 20 - 1 = 12.
  out[m - 1] = static_cast<uint8_t>(m - n - 1);
  output.SetSize(m);
  return true;
}

bool AESFilter::Decode(const Buffer& input, Buffer& output, uint32_t /*expectedSize*/) {
  const uint32_t m = input.Size();
  // m <= 1 is tested first because 1 % 16 is also 1 and an empty input has no last byte. What
  // passes has m >= 17 and a count below 16, so the final size is at least 1.
  if (m <= 1 || m % kBlock != 1 || input.Data()[m - 1] >= kBlock) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (!context_->keyed) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  const uint32_t padding = input.Data()[m - 1];
  // Room for the padding too, as whole blocks are decrypted; SetSize then cuts it off. For m = 33
  // and a count of 12, 32 bytes are decrypted and 20 remain.
  if (!output.SetBufferSize(m - 1)) return false;
  if (!DecryptBlocks(input.Data(), output.Data(), m - 1)) return false;
  output.SetSize(m - 1 - padding);
  return true;
}

}  // namespace kaz
