// Helpers of the filter tests: buffers from bytes, sample data, a scratch directory and a way to
// run a command over files in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/buffer.h"
#include "support/content.h"

namespace kaz::testing {

using Bytes = std::vector<uint8_t>;

inline void Fill(Buffer& b, const Bytes& bytes) {
  ASSERT_TRUE(b.SetBufferSize(static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size())));
  if (!bytes.empty()) std::memcpy(b.Data(), bytes.data(), bytes.size());
  b.SetSize(static_cast<uint32_t>(bytes.size()));
}

inline Bytes ToBytes(const Buffer& b) { return Bytes(b.Data(), b.Data() + b.Size()); }

inline Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text-like data: words from a small vocabulary, compressible.
inline Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* kWords[] = {"pack ", "file ", "slice ", "the ", "of ", "data\n", "cache ",
                                 "table ", "key ", "entry ", "name ", "block "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
    for (; *w != '\0' && b.size() < n; ++w) b.push_back(static_cast<uint8_t>(*w));
  }
  return b;
}


// Bytes drawn mostly from E8, E9, 00 and FF: every history state of the x86 converter occurs.
inline Bytes BranchDenseBytes(size_t n, uint32_t seed) {
  static const uint8_t kPicks[] = {0xE8, 0xE9, 0x00, 0xFF};
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = rng() % 5 == 0 ? static_cast<uint8_t>(rng()) : kPicks[rng() % 4];
  return b;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / ("kaz_filters_" + std::to_string(rd()) + std::to_string(attempt));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate;
        break;
      }
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline bool WriteText(const std::string& path, const std::string& text) {
  return WriteFile(path, Bytes(text.begin(), text.end()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command; true when it exited with status 0.
inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The probes are POSIX shell lines (quoting, /dev/null), and the commands they look for are
// Linux programs: a Windows build skips them without starting a shell.
inline bool HaveCommand(const std::string& probe) {
#ifdef _WIN32
  (void)probe;
  return false;
#else
  return Run(probe + " >/dev/null 2>&1");
#endif
}

}  // namespace kaz::testing
