// Shared pieces of the fuzz targets: a private directory per process, whole-file helpers, a quiet
// log, invariant checks that abort, and a bound on the size of any single allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filters/lzma_filter.h"

namespace kaz::fuzz {

// A directory of this process alone under $TMPDIR (or /tmp), created on first use and removed
// with its files at exit. Native form ("/tmp/kaz_fuzz_ab12cd").
const std::string& NativeDir();
// The native path of `name` inside NativeDir(), and the same in the library's form.
std::string NativeIn(const std::string& name);
std::u16string PathIn(const std::string& name);

bool WriteBytes(const std::string& native, const uint8_t* data, size_t size);
inline bool WriteBytes(const std::string& native, const std::vector<uint8_t>& bytes) {
  return WriteBytes(native, bytes.data(), bytes.size());
}
// The whole file; false when it cannot be read (a missing file included).
bool ReadBytes(const std::string& native, std::vector<uint8_t>* out);
bool Exists(const std::string& native);
// The size of the file, 0 when it does not exist. Cheap even for a huge sparse file.
uint64_t FileSize(const std::string& native);
void Remove(const std::string& native);

// Sends the library's diagnostic lines nowhere (they would flood the fuzzer's output).
void QuietLog();

// Reports a broken invariant with the target's message and aborts, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define KAZ_FUZZ_CHECK(cond, ...) \
  do {                            \
    if (!(cond)) ::kaz::fuzz::Fail(__VA_ARGS__); \
  } while (0)

// While an object of this class lives, any single allocation above `limit` bytes aborts the
// process with a message (under AddressSanitizer; elsewhere it has no effect); 0 lifts the bound.
// The bound in force before is restored at the end. Targets size the limit from the bytes of the
// input they hand to the library: AllocationLimitFor.
class AllocationBound {
 public:
  explicit AllocationBound(uint64_t limit);
  ~AllocationBound();
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;

 private:
  uint64_t previous_;
};

// What a sound reader may allocate at most for input files of `inputBytes` bytes in all: what the
// most expanding filter (LZMA; zlib stays under 1032:1) can produce from them, twice for a decoded
// copy beside the cached one, plus a fixed allowance for tables and scratch buffers.
constexpr uint64_t kAllocationFactor = 2 * LZMAFilter::kMaxExpansion;
constexpr uint64_t kAllocationSlack = 16u << 20;
inline uint64_t AllocationLimitFor(uint64_t inputBytes) {
  return kAllocationFactor * inputBytes + kAllocationSlack;
}

// Deterministic content of `size` bytes; the low two bits of `seed` choose its shape (one byte
// repeated, text-like runs, noise, runs and noise mixed) so that compressors have varied work.
std::vector<uint8_t> Content(size_t size, uint32_t seed);

}  // namespace kaz::fuzz
