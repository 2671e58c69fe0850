// MD5 (RFC 1321) digests, used for the key digest in a pack's header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaz {

constexpr size_t kMd5DigestSize = 16;

// Writes the 16-byte MD5 digest of data[0..size) to `digest`. `data` may be null only when size
// is 0. Returns false (nothing set in the last-error code, `digest` zero-filled) only if the
// cryptographic library fails.
bool ComputeMd5(const void* data, size_t size, uint8_t digest[kMd5DigestSize]);

}  // namespace kaz
