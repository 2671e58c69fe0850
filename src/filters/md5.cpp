/*
 * Hashes a byte range with a single OpenSSL EVP call.
 */
#include "filters/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace kaz {

bool ComputeMd5(const void* data, size_t size, uint8_t digest[kMd5DigestSize]) {
  static const uint8_t kEmpty = 0;
  unsigned int length = 0;
  // `data` may be null for empty input, so a dummy byte's address is passed instead.
  if (EVP_Digest(size == 0 ? &kEmpty : data, size, digest, &length, EVP_md5(), nullptr) != 1 ||
      length != kMd5DigestSize) {
    std::memset(digest, 0, kMd5DigestSize);
    return false;
  }
  return true;
}

}  // namespace kaz
