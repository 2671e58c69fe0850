// A fetcher over in-memory files that records every Fetch, for the cache tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "cache/data_fetcher_io.h"
#include "foundation/error.h"

namespace kaz {
namespace test {

// Deterministic bytes that differ per file and per offset.
inline std::vector<uint8_t> MakeContent(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

class CountingFetcher : public IDataFetcherIO {
 public:
  enum class Mode {
    kExact,      // exactly the requested stretch (cut at the file's end)
    kWholeFile,  // the whole file from offset 0, as an unsliced decoded file
    kSlices,     // whole slices of `sliceSize` around the stretch, as a sliced decoded file
    kNothing,    // reports success but delivers no byte (a broken fetcher)
  };

  void SetFile(uint32_t unit, std::vector<uint8_t> bytes) { files_[unit] = std::move(bytes); }
  const std::vector<uint8_t>& File(uint32_t unit) { return files_[unit]; }

  bool Fetch(uint32_t unit, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override {
    calls.emplace_back(start, length);
    if (failOnCall != 0 && calls.size() == failOnCall) {
      SetLastErrorCode(failCode);
      return false;
    }
    const std::vector<uint8_t>& file = files_[unit];
    const uint64_t size = file.size();
    uint64_t from = start;
    uint64_t to = static_cast<uint64_t>(start) + length;
    switch (mode) {
      case Mode::kExact:
        break;
      case Mode::kWholeFile:
        from = 0;
        to = size;
        break;
      case Mode::kSlices:
        from = start / sliceSize * sliceSize;
        to = (to + sliceSize - 1) / sliceSize * sliceSize;
        break;
      case Mode::kNothing:
        from = to = start;
        break;
    }
    if (to > size) to = size;
    if (from > to) from = to;
    if (!out.SetBufferSize(static_cast<uint32_t>(to - from) + 1)) return false;
    if (to > from) std::memcpy(out.Data(), file.data() + from, static_cast<size_t>(to - from));
    out.SetSize(static_cast<uint32_t>(to - from));
    *dataStart = static_cast<uint32_t>(from);
    return true;
  }

  Mode mode = Mode::kExact;
  uint32_t sliceSize = 65536;
  size_t failOnCall = 0;  // 1-based call number that fails, 0 for none
  int32_t failCode = ReadFailed;
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // (start, length) of every Fetch

 private:
  std::map<uint32_t, std::vector<uint8_t>> files_;
};

}  // namespace test
}  // namespace kaz
