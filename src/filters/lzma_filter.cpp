#include "filters/lzma_filter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"

namespace kaz {

namespace {

void* SdkAlloc(void* /*self*/, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
// The encoder compares fields of its match finder before their first assignment (harmless, but
// not clean under memory checkers), so its blocks start zeroed. The large tables come straight
// from the system already zeroed, which keeps this cheap.
void* SdkAllocZeroed(void* /*self*/, size_t size) { return size == 0 ? nullptr : std::calloc(1, size); }
void SdkFree(void* /*self*/, void* address) { std::free(address); }
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};
ISzAlloc g_sdkEncoderAlloc = {SdkAllocZeroed, SdkFree};

constexpr uint32_t kFlagOffset = 0;
constexpr uint32_t kPropsOffset = 1;
constexpr uint32_t kSizeOffset = 6;

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An SDK encoder set to level 5 and a 16 MiB dictionary. Both passes of one Encode share it, so the
// match finder's large tables are obtained once; each pass starts from a fully reset state.
class SdkEncoder {
 public:
  SdkEncoder() : handle_(LzmaEnc_Create(&g_sdkEncoderAlloc)) {}
  ~SdkEncoder() {
    if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &g_sdkEncoderAlloc, &g_sdkEncoderAlloc);
  }
  SdkEncoder(const SdkEncoder&) = delete;
  SdkEncoder& operator=(const SdkEncoder&) = delete;

  // Sets the properties up and writes their 5-byte encoding to `props`.
  SRes Init(uint8_t* props) {
    if (handle_ == nullptr) return SZ_ERROR_MEM;
    CLzmaEncProps encProps;
    LzmaEncProps_Init(&encProps);
    encProps.level = LZMAFilter::kLevel;
    encProps.dictSize = LZMAFilter::kDictionarySize;
    SRes res = LzmaEnc_SetProps(handle_, &encProps);
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (res == SZ_OK) res = LzmaEnc_WriteProperties(handle_, props, &propsSize);
    return res;
  }

  // One pass over src into dest (room bytes), no end marker; *produced is the stream length.
  SRes Encode(const uint8_t* src, size_t n, uint8_t* dest, size_t room, size_t* produced) {
    *produced = room;
    return LzmaEnc_MemEncode(handle_, dest, produced, src, n, 0, nullptr, &g_sdkEncoderAlloc,
                             &g_sdkEncoderAlloc);
  }

 private:
  CLzmaEncHandle handle_;
};

}  // namespace

uint32_t LZMAFilter::EncodeBound(uint32_t n) { return (n / 20) * 21 + 0x10000; }

bool LZMAFilter::Encode(const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  const uint32_t bound = EncodeBound(n);
  if (!output.SetBufferSize(bound)) return false;
  if (bound <= kHeaderSize) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const size_t room = bound - kHeaderSize;

  // The converted copy of the input and the stream made from it share one scratch block. The
  // converted stream is kept aside so that, when it wins, it is copied instead of recompressed.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<size_t>(n) + room]);
  if (!scratch) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  uint8_t* converted = scratch.get();
  uint8_t* convertedStream = scratch.get() + n;
  std::memcpy(converted, input.Data(), n);
  X86Convert(converted, n, true);

  uint8_t props[LZMA_PROPS_SIZE];
  SdkEncoder encoder;
  SRes res = encoder.Init(props);
  if (res != SZ_OK) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  size_t convertedSize = 0;
  res = encoder.Encode(converted, n, convertedStream, room, &convertedSize);
  if (res != SZ_OK && res != SZ_ERROR_OUTPUT_EOF) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const bool convertedFits = res == SZ_OK;

  // The unconverted pass wins on a tie, so it only needs as much room as the converted result;
  // running out of that room means the converted stream is strictly smaller.
  uint8_t* out = output.Data();
  size_t plainSize = 0;
  res = encoder.Encode(input.Data(), n, out + kHeaderSize, convertedFits ? convertedSize : room,
                       &plainSize);
  if (res != SZ_OK && res != SZ_ERROR_OUTPUT_EOF) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const bool plainFits = res == SZ_OK;
  if (!plainFits && !convertedFits) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }

  size_t streamSize = plainSize;
  out[kFlagOffset] = 0;
  if (!plainFits) {
    std::memcpy(out + kHeaderSize, convertedStream, convertedSize);
    streamSize = convertedSize;
    out[kFlagOffset] = 1;
  }
  std::memcpy(out + kPropsOffset, props, LZMA_PROPS_SIZE);
  StoreLe64(out + kSizeOffset, n);
  if (streamSize > output.Capacity() - kHeaderSize) return false;
  output.SetSize(static_cast<uint32_t>(kHeaderSize + streamSize));
  return true;
}

bool LZMAFilter::Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (expectedSize == 0) {
    SetLastErrorCode(ZeroOutputSize);
    return false;
  }
  if (n < kHeaderSize) {
    SetLastErrorCode(LzmaBadHeader);
    return false;
  }
  const uint8_t* in = input.Data();
  const uint64_t announced = LoadLe64(in + kSizeOffset);
  if (announced == 0) {
    SetLastErrorCode(LzmaBadHeader);
    return false;
  }
  if (announced > expectedSize) {  // expectedSize < 2^32 also rules out 4 GiB and more
    SetLastErrorCode(LzmaSizeMismatch);
    return false;
  }
  const uint8_t flag = in[kFlagOffset];
  if (flag > 1) {
    SetLastErrorCode(LzmaDecodeFailed);
    return false;
  }
  const uint32_t u = static_cast<uint32_t>(announced);
  if (!output.SetBufferSize(u)) return false;

  SizeT produced = u;
  SizeT consumed = n - kHeaderSize;
  ELzmaStatus status;
  const SRes res = LzmaDecode(output.Data(), &produced, in + kHeaderSize, &consumed,
                              in + kPropsOffset, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                              &g_sdkAlloc);
  if (res != SZ_OK) {
    SetLastErrorCode(LzmaDecodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  if (flag == 1) X86Convert(output.Data(), produced, false);
  output.SetSize(static_cast<uint32_t>(produced));
  return true;
}

}  // namespace kaz
