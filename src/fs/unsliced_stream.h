// Serving the pieces of an unsliced zlib or LZMA file from one stream decode per open file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/stream_decoder.h"
#include "foundation/buffer.h"

namespace kaz {

// The stream decoder of one open file and the last bytes it delivered (kHistory to twice that);
// VFileSys hands it on to a later open of the same file when the file is closed part-way.
// A fetch at or after the decoded position goes on with the stream (decoding and dropping the
// bytes up to its start); one that begins among the bytes kept is served from them first (the
// cache's fetches begin on the page of the read); one before them starts the stream again.
// Memory is bounded by the decoder's, whatever the file size.
class UnslicedStream {
 public:
  static constexpr uint32_t kHistory = 64u << 10;

  // For the file `fileIndex` stored with `filterType`; null for a filter that is not streamed.
  static std::unique_ptr<UnslicedStream> Create(uint32_t fileIndex, uint8_t filterType,
                                                uint32_t storedSize, uint32_t contentSize,
                                                StoredReader reader);

  // Whether this stream decodes that file as it is stored now.
  bool Serves(uint32_t fileIndex, uint32_t storedSize, uint32_t contentSize) const;
  // How many content bytes the stream has decoded since it (re)started.
  uint32_t Position() const { return decoder_->Position(); }
  // Whether the stream has delivered part of the file, not all, and has not failed: a later
  // reader of the file may go on with it.
  bool InProgress() const {
    return !failed_ && decoder_->Position() > 0 && decoder_->Position() < decoder_->ContentSize();
  }
  // Whether a Fetch from `start` goes on with the stream (or its kept bytes) instead of starting
  // it again.
  bool Continues(uint32_t start) const {
    return start >= decoder_->Position() - static_cast<uint32_t>(history_.size());
  }
  // The content bytes [start, min(start + max(length, 1), contentSize)) into `out`, from
  // *dataStart = start. A damaged stream fails the fetch that reaches the fault with the code and
  // log line of the whole decode; a failed read of stored bytes with the reader's code.
  // REQUIRES: start < contentSize.
  bool Fetch(uint32_t start, uint32_t length, Buffer& out, uint32_t* dataStart);
  // Decodes the whole stream, dropping its bytes, through to the checks at its end (for zlib the
  // Adler-32 and the decoded length), and goes back to the first byte. False with the code of
  // the whole decode when the stream is damaged; SourceFailed tells a failed read of stored bytes
  // apart. Memory stays that of the decoder.
  bool Check();
  // Whether the last Check failed on a read of stored bytes, not on the stream.
  bool SourceFailed() const { return sourceFailed_; }

 private:
  UnslicedStream(uint32_t fileIndex, std::unique_ptr<StoredStreamDecoder> decoder);

  uint32_t fileIndex_;
  std::unique_ptr<StoredStreamDecoder> decoder_;
  std::vector<uint8_t> history_;  // the bytes before the decoder's position
  bool sourceFailed_ = false;
  bool failed_ = false;  // the last Fetch failed in the decoder (which stays failed until restarted)
};

}  // namespace kaz
