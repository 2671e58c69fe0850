/*
 * Serves byte ranges of a zlib or LZMA stream that decodes only forwards. Fetch compares the range
 * with the decoder's position and the recent output in history_: it copies what is kept there,
 * decodes the rest, drops any gap, or restarts when the range begins too early. After a successful
 * fetch history_ ends exactly where the decoder stands, so code that moves the decoder must also
 * clear or extend it.
 */
#include "fs/unsliced_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "filters/lzma_stream_decoder.h"
#include "filters/rw_filter.h"
#include "filters/zlib_stream_decoder.h"
#include "foundation/error.h"
#include "foundation/log.h"

namespace kaz {

std::unique_ptr<UnslicedStream> UnslicedStream::Create(uint32_t fileIndex, uint8_t filterType,
                                                       uint32_t storedSize, uint32_t contentSize,
                                                       StoredReader reader) {
  std::unique_ptr<StoredStreamDecoder> decoder;
  if (filterType == kFilterZlib) {
    decoder = std::make_unique<ZlibStreamDecoder>(storedSize, contentSize, std::move(reader));
  } else if (filterType == kFilterLzma) {
    decoder = std::make_unique<LZMAStreamDecoder>(storedSize, contentSize, std::move(reader));
  } else {
    return nullptr;
  }
  return std::unique_ptr<UnslicedStream>(new UnslicedStream(fileIndex, std::move(decoder)));
}

UnslicedStream::UnslicedStream(uint32_t fileIndex, std::unique_ptr<StoredStreamDecoder> decoder)
    : fileIndex_(fileIndex), decoder_(std::move(decoder)) {}

bool UnslicedStream::Serves(uint32_t fileIndex, uint32_t storedSize, uint32_t contentSize) const {
  return fileIndex == fileIndex_ && storedSize == decoder_->StoredSize() &&
         contentSize == decoder_->ContentSize();
}

bool UnslicedStream::Check() {
  decoder_->Restart();
  history_.clear();
  failed_ = false;
  const bool ok = decoder_->Read(nullptr, decoder_->ContentSize());
  sourceFailed_ = !ok && decoder_->SourceFailed();
  // Saved before the second Restart, so that the caller sees the code of the decode even if
  // restarting sets another.
  const int32_t code = GetLastErrorCode();
  decoder_->Restart();
  SetLastErrorCode(code);
  return ok;
}

bool UnslicedStream::Fetch(uint32_t start, uint32_t length, Buffer& out, uint32_t* dataStart) {
  const uint32_t contentSize = decoder_->ContentSize();
  // The 64-bit sum cannot wrap near 2^32, and the end is clipped: start 90 and length 20 in 100
  // bytes give 100.
  const uint32_t end = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(start) + std::max(length, 1u), contentSize));
  uint32_t position = decoder_->Position();
  const uint32_t kept = static_cast<uint32_t>(history_.size());
  // position - kept is the content offset of the oldest kept byte. After the restart kept is
  // stale, but with position 0 the copy below is skipped.
  if (start < position - kept) {
    decoder_->Restart();
    history_.clear();
    failed_ = false;
    position = 0;
  }
  if (!out.SetBufferSize(end - start)) return false;
  uint8_t* dest = out.Data();
  // The kept bytes from `start` on, then the stream's.
  uint32_t from = start;
  if (start < position) {
    const uint32_t n = std::min(position, end) - start;
    // With position 1000 and 400 bytes kept, history_ holds 600 to 999; a fetch of 700 to 899
    // copies 200 bytes from index 100.
    std::memcpy(dest, history_.data() + (kept - (position - start)), n);
    from += n;
  }
  bool ok = true;
  if (from < end) {
    if (position < from) {
      history_.clear();  // the kept bytes no longer end where the stream stands
      ok = decoder_->Read(nullptr, from - position);
    }
    if (ok) ok = decoder_->Read(dest + (from - start), end - from);
    if (!ok) {
      failed_ = true;
      if (!decoder_->SourceFailed()) {
        LogError(u"VFileSys::InternalReadFile() 解压未分片文件失败，srcSize:%u，destSize:%u",
                 decoder_->StoredSize(), contentSize);
      }
      return false;
    }
    // The last bytes delivered are kept for a fetch that begins among them: at least kHistory
    // of them, at most twice that, so that older bytes are dropped (and the rest moved to the
    // front) once per kHistory bytes delivered, not on every small fetch.
    const uint32_t fresh = end - from;
    if (fresh >= kHistory) {
      history_.assign(dest + (end - start) - kHistory, dest + (end - start));
    } else {
      if (history_.size() + fresh > 2 * kHistory) {
        // With 131072 bytes kept and 100 fresh, 65636 are dropped, which leaves exactly kHistory
        // after the insert. As fresh is below kHistory, drop stays below the size of history_.
        const size_t drop = history_.size() + fresh - kHistory;
        history_.erase(history_.begin(), history_.begin() + static_cast<ptrdiff_t>(drop));
      }
      history_.insert(history_.end(), dest + (from - start), dest + (end - start));
    }
  }
  out.SetSize(end - start);
  *dataStart = start;
  return true;
}

}  // namespace kaz
