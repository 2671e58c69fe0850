#include "filters/zlib_stream_decoder.h"

#include <zlib.h>

#include <utility>

#include "filters/zlib_filter.h"
#include "foundation/error.h"

namespace kaz {

struct ZlibStreamDecoder::State {
  z_stream stream{};
  bool initialised = false;
  bool ended = false;  // inflate reached the stream's end (its checksum checked)
  ~State() {
    if (initialised) inflateEnd(&stream);
  }
};

ZlibStreamDecoder::ZlibStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader)
    : StoredStreamDecoder(storedSize, contentSize, std::move(reader)), state_(std::make_unique<State>()) {}

ZlibStreamDecoder::~ZlibStreamDecoder() = default;

bool ZlibStreamDecoder::Begin() {
  if (storedSize_ == 0) return Fail(EmptyInput);
  if (contentSize_ == 0) return Fail(ZeroOutputSize);
  if (contentSize_ > ZlibFilter::DecodeBound(storedSize_)) return Fail(ZlibDecodeFailed);
  State& s = *state_;
  s.ended = false;
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  if (!s.initialised) {
    s.stream.zalloc = Z_NULL;
    s.stream.zfree = Z_NULL;
    s.stream.opaque = Z_NULL;
    if (inflateInit(&s.stream) != Z_OK) return Fail(ZlibDecodeFailed);
    s.initialised = true;
  } else if (inflateReset(&s.stream) != Z_OK) {
    return Fail(ZlibDecodeFailed);
  }
  return true;
}

bool ZlibStreamDecoder::Inflate(uint8_t* dest, uint32_t count, uint32_t* produced) {
  State& s = *state_;
  s.stream.next_out = dest;
  s.stream.avail_out = count;
  while (s.stream.avail_out > 0 && !s.ended) {
    // Inflate may still give bytes it holds when the stored bytes are all read.
    bool noMoreInput = false;
    if (s.stream.avail_in == 0) {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      if (NextInput(&data, &size)) {
        s.stream.next_in = const_cast<Bytef*>(data);
        s.stream.avail_in = size;
      } else if (SourceFailed()) {
        return false;
      } else {
        noMoreInput = true;
      }
    }
    const uInt before = s.stream.avail_out;
    const int r = inflate(&s.stream, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      s.ended = true;
    } else if (r == Z_BUF_ERROR && s.stream.avail_in == 0 && !noMoreInput) {
      continue;  // wants more input
    } else if (r != Z_OK || (noMoreInput && s.stream.avail_out == before)) {
      return Fail(ZlibDecodeFailed);  // damage, or the stored bytes end inside the stream
    }
  }
  *produced = count - s.stream.avail_out;
  return true;
}

bool ZlibStreamDecoder::Decode(uint8_t* dest, uint32_t count) {
  uint32_t produced = 0;
  if (!Inflate(dest, count, &produced)) return false;
  // Fewer bytes than the entry records: the length check after a whole decode refuses it.
  if (produced < count) return Fail(ReadFailed);
  return true;
}

bool ZlibStreamDecoder::End() {
  // The stream must end here: one byte more, a truncated end or a bad checksum is damage.
  uint8_t extra = 0;
  uint32_t produced = 0;
  if (!Inflate(&extra, 1, &produced)) return false;
  if (produced != 0) return Fail(ZlibDecodeFailed);
  return true;
}

}  // namespace kaz
