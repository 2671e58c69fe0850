// Deterministic test content: runs of random and repetitive bytes, so that compression has work.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kaz::support {

inline std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; ++i) {
    out[i] = (i / 512) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>((i + seed) % 7);
  }
  return out;
}

// Call-heavy x86 machine code: calls and jumps to a few hundred targets between short opcodes,
// so that LZMA's x86 branch converter pays off on it.
inline std::vector<uint8_t> CallHeavyCode(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b;
  b.reserve(n + 8);
  std::vector<uint32_t> targets(256);
  for (auto& t : targets) t = rng() % static_cast<uint32_t>(n + 1);
  static const uint8_t kOps[][3] = {{0x55, 0x89, 0xE5}, {0x8B, 0x45, 0x08}, {0x83, 0xC4, 0x10},
                                    {0x5D, 0xC3, 0x90}, {0x31, 0xC0, 0x50}};
  while (b.size() < n) {
    if (rng() % 3 == 0) {
      const uint32_t rel = targets[rng() % targets.size()] - (static_cast<uint32_t>(b.size()) + 5);
      b.push_back(rng() % 4 == 0 ? 0xE9 : 0xE8);
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    } else {
      const uint8_t* op = kOps[rng() % 5];
      b.insert(b.end(), op, op + 3);
    }
  }
  b.resize(n);
  return b;
}

}  // namespace kaz::support
