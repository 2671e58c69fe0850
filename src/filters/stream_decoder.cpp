/*
 * Drives a derived decoder through Begin, Decode and End while tracking the stored and content
 * offsets. Read runs Begin once, then Decode, which can pull stored bytes through NextInput, and
 * End once the content is complete. The first failure is kept until Restart.
 */
#include "filters/stream_decoder.h"

#include <algorithm>
#include <utility>

#include "foundation/error.h"

namespace kaz {

namespace {

constexpr uint32_t kDropPiece = 64u << 10;

}  // namespace

StoredStreamDecoder::StoredStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader)
    : storedSize_(storedSize), contentSize_(contentSize), reader_(std::move(reader)) {}

bool StoredStreamDecoder::Fail(int32_t code) {
  SetLastErrorCode(code);
  return false;
}

void StoredStreamDecoder::Restart() {
  storedOffset_ = 0;
  position_ = 0;
  begun_ = false;
  failed_ = false;
  sourceFailed_ = false;
}

bool StoredStreamDecoder::NextInput(const uint8_t** data, uint32_t* size) {
  if (storedOffset_ >= storedSize_) return false;
  const uint32_t n = std::min(kInputPiece, storedSize_ - storedOffset_);
  if (input_.size() < n) input_.resize(n);
  if (!reader_(storedOffset_, input_.data(), n)) {
    sourceFailed_ = true;
    return false;
  }
  storedOffset_ += n;
  *data = input_.data();
  *size = n;
  return true;
}

bool StoredStreamDecoder::Read(uint8_t* dest, uint32_t count) {
  bool ok = !failed_;
  if (ok && !begun_) {
    begun_ = true;
    ok = Begin();
  }
  if (ok && dest != nullptr) {
    ok = Decode(dest, count);
    if (ok) position_ += count;
  } else if (ok) {
    // Skipped bytes go through Decode too, in bounded pieces: 150000 bytes take 65536, 65536 and
    // 18928.
    for (uint32_t left = count; ok && left > 0;) {
      const uint32_t n = std::min(left, kDropPiece);
      if (dropped_.size() < n) dropped_.resize(n);
      ok = Decode(dropped_.data(), n);
      if (ok) {
        position_ += n;
        left -= n;
      }
    }
  }
  // Requiring a count above 0 keeps an empty Read at the end from running End again.
  if (ok && count > 0 && position_ == contentSize_) ok = End();
  if (!ok) {
    // Saved at the first failure only, since other calls may change the last-error code before the
    // next Read.
    if (!failed_) failCode_ = GetLastErrorCode();
    failed_ = true;
    SetLastErrorCode(failCode_);
  }
  return ok;
}

}  // namespace kaz
