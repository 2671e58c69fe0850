// AES-256 encryption filter (filter type 3) and the cipher of the pack's descriptor entries.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/rw_filter.h"

namespace kaz {

// Encrypts with AES-256 block by block (no chaining), the last block filled up with zero bytes,
// followed by one clear byte p = the number of padding bytes (0 to 15): n plaintext bytes become
// 16 * ceil(n / 16) + 1 bytes. The key is the key text's bytes (at most 32) padded with zero
// bytes to 32; a wrong key is not detected (decoding yields garbage of the right length).
// Encode and Decode fail with error 41 while no key is set (before SetKey, or after a SetKey that
// failed in the cipher library).
class AESFilter : public IRWFilter {
 public:
  AESFilter();
  ~AESFilter() override;

  // Expands the key once for all later calls; the previous key is gone once it starts. Errors:
  // 1 for `text` null, `length` 0 or above 32; 47 when the cipher library fails to set the key
  // up (the filter then has no key).
  bool SetKey(const uint8_t* text, uint32_t length);

  // Encrypts n >= 1 bytes into 16 * ceil(n / 16) + 1 bytes. Errors: 48 empty input, 28 no memory
  // (also when the result would reach 4 GiB), 47 when the cipher library fails.
  bool Encode(const Buffer& input, Buffer& output) override;

  // Decrypts m bytes into m - 1 - p bytes (p = the last input byte). Errors: 48 when m <= 1,
  // m % 16 != 1 or p >= 16; 28 no memory; 47 when the cipher library fails. `expectedSize` is
  // ignored; padding bytes are not checked.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

  // Encrypts or decrypts `size` bytes as independent 16-byte blocks with the current key; `in` and
  // `out` may be the same. REQUIRES: size % 16 == 0. False with error 41 without a key, 47 when
  // the cipher library fails. The raw block cipher under Encode and Decode.
  bool EncryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size);
  bool DecryptBlocks(const uint8_t* in, uint8_t* out, uint32_t size);

 private:
  struct Context;  // the expanded encryption and decryption keys
  std::unique_ptr<Context> context_;
};

}  // namespace kaz
