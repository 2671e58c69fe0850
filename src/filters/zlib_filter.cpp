#include "filters/zlib_filter.h"

#include <zlib.h>

#if defined(KAZ_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "foundation/error.h"
#include "platform/thread.h"

namespace kaz {

namespace {

#if defined(KAZ_HAVE_LIBDEFLATE)
// Whole-buffer decompressors (about 32 KiB of tables each), kept in one process-wide stack under
// a lock and taken for one decode. Not per thread: objects with destructors in thread-local
// storage have hung the exit of short-lived threads on Windows.
class KeptDecompressors {
 public:
  // A kept decompressor or a new one; null when out of memory.
  libdeflate_decompressor* Take() {
    {
      platform::ScopedLock hold(lock_);
      if (count_ > 0) return kept_[--count_];
    }
    return libdeflate_alloc_decompressor();
  }
  void Return(libdeflate_decompressor* d) {
    {
      platform::ScopedLock hold(lock_);
      if (count_ < kKept) {
        kept_[count_++] = d;
        return;
      }
    }
    libdeflate_free_decompressor(d);
  }

 private:
  static constexpr size_t kKept = 64;
  platform::CriticalSection lock_;
  libdeflate_decompressor* kept_[kKept] = {};
  size_t count_ = 0;
};

KeptDecompressors& Kept() {
  static KeptDecompressors* kept = new KeptDecompressors;  // never destroyed: decodes may run at exit
  return *kept;
}
#endif

// Decodes one zlib stream into room for `room` bytes; false when the stream is damaged, truncated
// or decodes to more than `room` bytes. Bytes after the stream are ignored, as zlib's uncompress
// ignores them.
bool DecodeZlibStream(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room, uint32_t* produced) {
#if defined(KAZ_HAVE_LIBDEFLATE)
  libdeflate_decompressor* d = Kept().Take();
  if (d != nullptr) {
    size_t actual = 0;
    const bool ok = libdeflate_zlib_decompress(d, in, n, out, room, &actual) == LIBDEFLATE_SUCCESS;
    Kept().Return(d);
    if (!ok) return false;
    *produced = static_cast<uint32_t>(actual);
    return true;
  }
#endif
  uLongf length = room;
  if (uncompress(out, &length, in, n) != Z_OK) return false;
  *produced = static_cast<uint32_t>(length);
  return true;
}

}  // namespace

uint32_t ZlibFilter::EncodeBound(uint32_t n) {
  // For n = 100000 this is 100000 + 24 + 6 + 0 + 13 = 100043.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
}

uint64_t ZlibFilter::DecodeBound(uint32_t n) { return kMaxExpansion * n; }

bool ZlibFilter::Encode(const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  // The 32-bit sum can wrap: n = 0xFFFFFFFF gives a small bound, caught by `bound < n`.
  const uint32_t bound = EncodeBound(n);
  // A wrapped bound below the input length would give zlib too little room.
  if (bound == 0 || bound < n) {
    SetLastErrorCode(ZlibBoundOverflow);
    return false;
  }
  if (!output.SetBufferSize(bound)) return false;
  uLongf produced = bound;
  if (compress(output.Data(), &produced, input.Data(), n) != Z_OK) {
    SetLastErrorCode(ZlibEncodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  output.SetSize(static_cast<uint32_t>(produced));
  return true;
}

bool ZlibFilter::Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) {
  if (input.Size() == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (expectedSize == 0) {
    SetLastErrorCode(ZeroOutputSize);
    return false;
  }
  // An expectation the input cannot meet is refused before its room is allocated.
  if (expectedSize > DecodeBound(input.Size())) {
    SetLastErrorCode(ZlibDecodeFailed);
    return false;
  }
  if (!output.SetBufferSize(expectedSize)) return false;
  uint32_t produced = 0;
  if (!DecodeZlibStream(input.Data(), input.Size(), output.Data(), expectedSize, &produced)) {
    SetLastErrorCode(ZlibDecodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  output.SetSize(produced);
  return true;
}

}  // namespace kaz
