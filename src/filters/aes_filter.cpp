/*
 * Turns a buffer into whole AES-256 blocks plus one trailing count byte, and back. SetKey must
 * succeed first: it loads the key into the cipher object that all later calls share. Encode and
 * Decode check sizes, set up the output buffer and pass the data to EncryptBlocks and
 * DecryptBlocks, which take the context's lock around each cipher call. Failures return false with
 * an error code set.
 */
#include "filters/aes_filter.h"

#include <cstring>

#include "foundation/error.h"
#include "platform/crypto.h"
#include "platform/thread.h"

namespace kaz {

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kKeySize = 32;

}  // namespace

// The system's cipher object is for one thread at a time; reads of a pack on several threads
// take turns on it.
struct AESFilter::Context {
  platform::CriticalSection lock;
  platform::Aes256Ecb cipher;
};

AESFilter::AESFilter() : context_(new Context) {}

AESFilter::~AESFilter() = default;

bool AESFilter::SetKey(const uint8_t* text, uint32_t length) {
  if (text == nullptr || length == 0 || length > kKeySize) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // Zero-filled first, so a text shorter than 32 bytes is padded by the copy below.
  uint8_t key[kKeySize] = {};
  std::memcpy(key, text, length);
  platform::ScopedLock hold(context_->lock);
  const bool ok = context_->cipher.SetKey(key);
  // Wiped before the result is looked at, so the stack copy is cleared on failure too.
  platform::WipeMemory(key, sizeof(key));
  if (!ok) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  return true;
}

bool AESFilter::EncryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size) {
  if (!context_->cipher.HasKey()) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  platform::ScopedLock hold(context_->lock);
  if (!context_->cipher.Encrypt(in, out, size)) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  return true;
}

bool AESFilter::DecryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size) {
  if (!context_->cipher.HasKey()) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  platform::ScopedLock hold(context_->lock);
  if (!context_->cipher.Decrypt(in, out, size)) {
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
  if (!context_->cipher.HasKey()) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  // Computed in 64 bits because rounding up can pass 32: n = 0xFFFFFFF1 gives 0x100000000.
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
  // For n below 16, whole is 0 and this call covers no blocks; the tail block below then carries
  // all the input.
  if (!EncryptBlocks(in, out, whole)) return false;
  if (whole < n) {
    uint8_t last[kBlock] = {};
    std::memcpy(last, in + whole, n - whole);
    if (!EncryptBlocks(last, out + whole, kBlock)) return false;
  }
  // With n = 20, m is 33 and whole is 16: the last block holds 4 input bytes and 12 zeros, and
  // this byte is 12. With n = 16 it is 0.
  out[m - 1] = static_cast<uint8_t>(m - n - 1);
  output.SetSize(m);
  return true;
}

bool AESFilter::Decode(const Buffer& input, Buffer& output, uint32_t /*expectedSize*/) {
  const uint32_t m = input.Size();
  // The test for m <= 1 must stay first, since it keeps the index m - 1 from wrapping on empty
  // input.
  if (m <= 1 || m % kBlock != 1 || input.Data()[m - 1] >= kBlock) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (!context_->cipher.HasKey()) {
    SetLastErrorCode(NotInitialized);
    return false;
  }
  const uint32_t padding = input.Data()[m - 1];
  // Room for the padding as well, because whole blocks are decrypted; SetSize then cuts it off: m
  // = 33 with padding 12 leaves 20 bytes.
  if (!output.SetBufferSize(m - 1)) return false;
  if (!DecryptBlocks(input.Data(), output.Data(), m - 1)) return false;
  output.SetSize(m - 1 - padding);
  return true;
}

}  // namespace kaz
