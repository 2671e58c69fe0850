// Feeds arbitrary bytes to every decoder: the first byte picks the filter, the next two the
// expected size. A decoder may fail, but must never read or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  kaz::Buffer input;
  if (!input.SetBufferSize(static_cast<uint32_t>(size - 3))) return 0;
  std::memcpy(input.Data(), data + 3, size - 3);
  input.SetSize(static_cast<uint32_t>(size - 3));
  const uint32_t expected = static_cast<uint32_t>(data[1]) << 8 | data[2];
  kaz::Buffer output;
  switch (data[0] % 5) {
    case 0: {
      kaz::ZlibFilter f;
      f.Decode(input, output, expected);
      break;
    }
    case 1: {
      kaz::LZMAFilter f;
      f.Decode(input, output, expected);
      break;
    }
    case 2: {
      kaz::AESFilter f;
      static const uint8_t kKey[] = "fuzzing key";
      if (f.SetKey(kKey, sizeof kKey - 1)) f.Decode(input, output, expected);
      break;
    }
    case 3: {
      kaz::CoderFilter f;
      if (f.SetSeedID(data[1] % 5)) f.Decode(input, output, expected);
      break;
    }
    default: {
      kaz::CoderFilterW f;
      if (f.SetSeedID(data[1] % 5)) f.Decode(input, output, expected);
      break;
    }
  }
  return 0;
}
