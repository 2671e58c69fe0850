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

}  // namespace kaz::support
