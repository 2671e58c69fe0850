#include "filters/lzma_stream_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "LzmaDec.h"
#include "filters/lzma_filter.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"

namespace kaz {

namespace {

void* SdkAlloc(ISzAllocPtr /*self*/, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(ISzAllocPtr /*self*/, void* address) { std::free(address); }
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};

// The decoded bytes pass through this much room, where the converter works on them.
constexpr uint32_t kDecodedPiece = 256u << 10;

constexpr uint32_t kFlagOffset = 0;
constexpr uint32_t kPropsOffset = 1;
constexpr uint32_t kSizeOffset = 6;

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

struct LZMAStreamDecoder::State {
  CLzmaDec dec;
  bool allocated = false;
  bool converted = false;  // the x86 converter ran before compression
  uint32_t announced = 0;  // the length the header announces
  bool finished = false;   // the stream has given all it will
  std::unique_ptr<X86StreamConverter> x86;
  // Decoded bytes from stream position base on: those before `final` are converted and final,
  // those from `next` on are not handed out yet.
  std::vector<uint8_t> held;
  uint32_t base = 0, filled = 0, final = 0, next = 0;
  const uint8_t* in = nullptr;  // the stored bytes not yet given to the decoder
  uint32_t inLeft = 0;

  State() { LzmaDec_Construct(&dec); }
  ~State() {
    if (allocated) LzmaDec_Free(&dec, &g_sdkAlloc);
  }
};

LZMAStreamDecoder::LZMAStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader)
    : StoredStreamDecoder(storedSize, contentSize, std::move(reader)), state_(std::make_unique<State>()) {}

LZMAStreamDecoder::~LZMAStreamDecoder() = default;

bool LZMAStreamDecoder::Begin() {
  State& s = *state_;
  s.in = nullptr;
  s.inLeft = 0;
  s.finished = false;
  s.base = s.filled = s.final = s.next = 0;
  if (storedSize_ == 0) return Fail(EmptyInput);
  if (contentSize_ == 0) return Fail(ZeroOutputSize);
  if (storedSize_ < LZMAFilter::kHeaderSize) return Fail(LzmaBadHeader);
  // The header lies in the first piece of input (it is at least kHeaderSize bytes long).
  if (!NextInput(&s.in, &s.inLeft)) return SourceFailed() ? false : Fail(LzmaBadHeader);
  const uint8_t* header = s.in;
  const uint64_t announced = LoadLe64(header + kSizeOffset);
  if (announced == 0) return Fail(LzmaBadHeader);
  if (announced > contentSize_) return Fail(LzmaSizeMismatch);
  if (announced > LZMAFilter::DecodeBound(storedSize_)) return Fail(LzmaDecodeFailed);
  if (header[kFlagOffset] > 1) return Fail(LzmaDecodeFailed);
  s.announced = static_cast<uint32_t>(announced);
  s.converted = header[kFlagOffset] == 1;
  // A dictionary larger than the content is never filled: the content's size decodes the same.
  uint8_t props[LZMA_PROPS_SIZE];
  std::memcpy(props, header + kPropsOffset, LZMA_PROPS_SIZE);
  const uint32_t dictionary = std::min(LoadLe32(props + 1), s.announced);
  for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
  if (LzmaDec_Allocate(&s.dec, props, LZMA_PROPS_SIZE, &g_sdkAlloc) != SZ_OK) {
    return Fail(LzmaDecodeFailed);
  }
  s.allocated = true;
  LzmaDec_Init(&s.dec);
  s.in += LZMAFilter::kHeaderSize;
  s.inLeft -= LZMAFilter::kHeaderSize;
  if (s.held.empty()) s.held.resize(kDecodedPiece);
  s.x86 = s.converted ? std::make_unique<X86StreamConverter>(s.announced, false) : nullptr;
  return true;
}

bool LZMAStreamDecoder::DecodeMore() {
  State& s = *state_;
  // The bytes not yet final move to the front, and the decoder appends to them.
  const uint32_t keep = s.filled - (s.final - s.base);
  std::memmove(s.held.data(), s.held.data() + (s.final - s.base), keep);
  s.base = s.final;
  s.filled = keep;
  const uint32_t decodedEnd = s.base + s.filled;
  if (s.finished || decodedEnd == s.announced) {
    s.finished = true;
    return Fail(ReadFailed);  // the stream gives fewer bytes than the entry records
  }
  const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(s.held.size()) - s.filled,
                                           s.announced - decodedEnd);
  uint32_t got = 0;
  while (got == 0) {
    // The decoder may still give bytes from its state when the stored bytes are all read.
    bool noMoreInput = false;
    if (s.inLeft == 0 && !NextInput(&s.in, &s.inLeft)) {
      if (SourceFailed()) return false;
      noMoreInput = true;
    }
    SizeT outLen = want;
    SizeT inLen = s.inLeft;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes res = LzmaDec_DecodeToBuf(&s.dec, s.held.data() + s.filled, &outLen, s.in, &inLen,
                                         LZMA_FINISH_ANY, &status);
    s.in += inLen;
    s.inLeft -= static_cast<uint32_t>(inLen);
    got = static_cast<uint32_t>(outLen);
    if (res != SZ_OK) return Fail(LzmaDecodeFailed);
    if (got == 0 && (noMoreInput || inLen == 0) && status != LZMA_STATUS_FINISHED_WITH_MARK) {
      return Fail(LzmaDecodeFailed);  // the stored bytes end inside the stream, or it is stuck
    }
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      s.finished = true;
      if (got == 0) return Fail(ReadFailed);
    }
  }
  s.filled += got;
  const uint32_t end = s.base + s.filled;
  s.final = s.x86 != nullptr ? static_cast<uint32_t>(s.x86->Run(s.held.data(), s.base, end)) : end;
  return true;
}

bool LZMAStreamDecoder::Decode(uint8_t* dest, uint32_t count) {
  State& s = *state_;
  while (count > 0) {
    if (s.next < s.final) {
      const uint32_t n = std::min(count, s.final - s.next);
      std::memcpy(dest, s.held.data() + (s.next - s.base), n);
      dest += n;
      count -= n;
      s.next += n;
      continue;
    }
    if (!DecodeMore()) return false;
  }
  return true;
}

}  // namespace kaz
