// A fast 128-bit hash of file content, for telling changed files apart and recognising the pack
// a patch was made for. Not a cryptographic digest: it guards against mistakes, not attackers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kaztool {

// Hashes bytes handed in pieces of any size; the result depends only on the bytes.
class ContentHash {
 public:
  ContentHash();
  void Update(const void* data, size_t size);
  // 32 lower-case hex digits. The object is spent afterwards.
  std::string Finish();

 private:
  void Stripe(const uint8_t* p);

  uint64_t lanes_[4];
  uint8_t pending_[32];
  size_t pendingSize_ = 0;
  uint64_t total_ = 0;
};

// The hash of one buffer.
std::string HashBytes(const void* data, size_t size);

}  // namespace kaztool
