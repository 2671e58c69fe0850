// The block cipher and digest the system's cryptographic library provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kaz::platform {

constexpr size_t kAesBlockSize = 16;
constexpr size_t kAes256KeySize = 32;
constexpr size_t kMd5Size = 16;

// AES-256 in ECB mode (every 16-byte block on its own, no padding) with one key for both
// directions. The system's algorithm is opened once per process, so a key costs one key
// schedule and a call costs no setup. One object must not be used by two threads at once.
// Not copyable.
class Aes256Ecb {
 public:
  Aes256Ecb();
  ~Aes256Ecb();
  Aes256Ecb(const Aes256Ecb&) = delete;
  Aes256Ecb& operator=(const Aes256Ecb&) = delete;

  // Replaces the key by `key` (32 bytes). False when the system's cipher cannot be set up; the
  // object then has no key.
  bool SetKey(const uint8_t key[kAes256KeySize]);
  bool HasKey() const;
  // Encrypts or decrypts `size` bytes; `in` and `out` may be the same. False without a key or
  // when the system's cipher fails. REQUIRES: size % 16 == 0.
  bool Encrypt(const uint8_t* in, uint8_t* out, uint32_t size);
  bool Decrypt(const uint8_t* in, uint8_t* out, uint32_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The MD5 digest (RFC 1321) of data[0..size) into `digest`. `data` may be null only when size is
// 0. False, with `digest` zeroed, only when the system's library fails.
bool Md5Digest(const void* data, size_t size, uint8_t digest[kMd5Size]);

// Overwrites `size` bytes at `p` with zeros in a way the compiler does not drop (for keys).
void WipeMemory(void* p, size_t size);

}  // namespace kaz::platform
