/*
 * Drives one deflate stream over input that comes in pieces, passing its output to the sink
 * through one reused 1 MiB buffer. Feed and Finish share Run and differ in the flush mode. Once
 * set-up, deflate or the sink fails, or Finish succeeds, failed_ makes each later Run refuse.
 */
#include "filters/zlib_stream_encoder.h"

#include <zlib.h>

#include <new>
#include <vector>

#include "foundation/error.h"

namespace kaz {

namespace {

constexpr uint32_t kOutputPiece = 1u << 20;

}  // namespace

struct ZlibStreamEncoder::State {
  z_stream z{};
  bool initialised = false;
  std::vector<uint8_t> out;
};

ZlibStreamEncoder::ZlibStreamEncoder(Sink sink) : sink_(std::move(sink)) {
  try {
    state_ = std::make_unique<State>();
    state_->out.resize(kOutputPiece);
  } catch (const std::bad_alloc&) {
    // With state_ null, Run reports OutOfMemory; a failed deflateInit keeps state_ and is reported
    // as ZlibEncodeFailed.
    state_.reset();
    failed_ = true;
    return;
  }
  // compress() uses these: the default level, a 32 KiB window, memLevel 8, default strategy.
  state_->initialised = deflateInit(&state_->z, Z_DEFAULT_COMPRESSION) == Z_OK;
  if (!state_->initialised) failed_ = true;
}

ZlibStreamEncoder::~ZlibStreamEncoder() {
  if (state_ != nullptr && state_->initialised) deflateEnd(&state_->z);
}

bool ZlibStreamEncoder::Run(const uint8_t* bytes, uint32_t count, int flush) {
  if (failed_) {
    SetLastErrorCode(state_ == nullptr ? OutOfMemory : ZlibEncodeFailed);
    return false;
  }
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = count;
  for (;;) {
    z.next_out = state_->out.data();
    z.avail_out = kOutputPiece;
    const int result = deflate(&z, flush);
    // Z_BUF_ERROR is let through: after a piece that came out exactly full, deflate may have
    // nothing left to write.
    if (result == Z_STREAM_ERROR) {
      failed_ = true;
      SetLastErrorCode(ZlibEncodeFailed);
      return false;
    }
    const uint32_t produced = kOutputPiece - z.avail_out;
    if (produced != 0 && !sink_(state_->out.data(), produced)) {
      failed_ = true;
      return false;
    }
    // A full piece may leave output pending inside deflate, so without Z_FINISH only spare room
    // ends the loop.
    if (flush == Z_FINISH ? result == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return true;
  }
}

bool ZlibStreamEncoder::Feed(const uint8_t* bytes, uint32_t count) {
  return count == 0 || Run(bytes, count, Z_NO_FLUSH);
}

bool ZlibStreamEncoder::Finish() {
  if (!Run(nullptr, 0, Z_FINISH)) return false;
  failed_ = true;  // the stream is complete: nothing more goes in
  return true;
}

}  // namespace kaz
