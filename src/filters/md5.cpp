/*
 * Computes MD5 digests through the platform layer; compilation stops if the two digest sizes
 * differ.
 */
#include "filters/md5.h"

#include "platform/crypto.h"

namespace kaz {

bool ComputeMd5(const void* data, size_t size, uint8_t digest[kMd5DigestSize]) {
  static_assert(kMd5DigestSize == platform::kMd5Size, "MD5 digest size");
  return platform::Md5Digest(data, size, digest);
}

}  // namespace kaz
