/*
 * Mixes input into four 64-bit lanes, 32 bytes at a time, and folds the lanes into 32 hex digits.
 * Update keeps a tail of under 32 bytes in pending_ for the next call, so how the input is cut up
 * does not change the result. Finish mixes in the padded tail, then the total length.
 */
#include "content_hash.h"

#include <cstring>

namespace kaztool {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;

uint64_t Rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Builds the value byte by byte as little-endian, so the hash does not depend on the host's byte
// order.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t Round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = Rotl(acc, 31);
  return acc * kP1;
}

uint64_t Avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// Starts at the top four bits and keeps leading zeros, so each value takes exactly 16 digits.
void AppendHex(uint64_t v, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kDigits[(v >> shift) & 0xF]);
}

}  // namespace

ContentHash::ContentHash() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

void ContentHash::Stripe(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) lanes_[i] = Round(lanes_[i], Load64(p + 8 * i));
}

void ContentHash::Update(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += size;
  if (pendingSize_ != 0) {
    // With 20 bytes pending and 50 new ones, take is 12; then one stripe of 32 is mixed directly
    // and 6 bytes stay pending.
    const size_t take = size < 32 - pendingSize_ ? size : 32 - pendingSize_;
    std::memcpy(pending_ + pendingSize_, p, take);
    pendingSize_ += take;
    p += take;
    size -= take;
    // Without this return, the copy at the end would overwrite the pending bytes.
    if (pendingSize_ < 32) return;
    Stripe(pending_);
    pendingSize_ = 0;
  }
  while (size >= 32) {
    Stripe(p);
    p += 32;
    size -= 32;
  }
  std::memcpy(pending_, p, size);
  pendingSize_ = size;
}

std::string ContentHash::Finish() {
  // The tail is zero-padded to a last stripe; the length keeps different tails apart.
  if (pendingSize_ != 0) {
    std::memset(pending_ + pendingSize_, 0, 32 - pendingSize_);
    Stripe(pending_);
  }
  uint64_t a = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
  uint64_t b = lanes_[0] ^ Rotl(lanes_[1], 23) ^ Rotl(lanes_[2], 41) ^ Rotl(lanes_[3], 53);
  a = Avalanche(a ^ (total_ * kP4));
  b = Avalanche(b + total_ * kP3 + kP4);
  std::string out;
  AppendHex(a, &out);
  AppendHex(b ^ a * kP1, &out);
  return out;
}

std::string HashBytes(const void* data, size_t size) {
  ContentHash h;
  h.Update(data, size);
  return h.Finish();
}

}  // namespace kaztool
