// Streamed decoding of files stored whole through the zlib filter.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/stream_decoder.h"

namespace kaz {

// Decodes the zlib stream of a whole file with zlib's inflate, a piece at a time, with
// ZlibFilter::Decode's codes: 48 no stored bytes, 51 contentSize 0, 56 a content size above
// ZlibFilter::DecodeBound of the stored size (refused before decoding), a damaged or truncated
// stream, a bad checksum or more bytes than contentSize; 5 a stream that ends before
// contentSize bytes. Bytes after the stream's end are ignored, as Decode ignores them.
class ZlibStreamDecoder : public StoredStreamDecoder {
 public:
  ZlibStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader);
  ~ZlibStreamDecoder() override;

 protected:
  bool Begin() override;
  bool Decode(uint8_t* dest, uint32_t count) override;
  bool End() override;

 private:
  struct State;
  // Inflates into dest[0..count) until it is full or the stream ends; *produced the bytes made.
  bool Inflate(uint8_t* dest, uint32_t count, uint32_t* produced);
  std::unique_ptr<State> state_;
};

}  // namespace kaz
