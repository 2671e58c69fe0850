// Streamed decoding of files stored whole through the LZMA filter.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/stream_decoder.h"

namespace kaz {

// Decodes the stored form of LZMAFilter (its 14-byte header, then the raw LZMA stream) a piece
// at a time with the SDK's incremental decoder, undoing the x86 branch converter as the bytes
// come when the header's flag says it ran. Holds the decoder's dictionary (the header's size, or
// the content size when that is smaller) and a few hundred KiB. LZMAFilter::Decode's codes:
// 48 no stored bytes, 51 contentSize 0, 53 a stored size below the header or a header announcing
// 0 bytes, 52 announcing more than contentSize, 50 announcing more than LZMAFilter::DecodeBound
// of the stored size, a flag above 1, bad properties, or a damaged or truncated stream (the
// header's checks all come before decoding); 5 a stream that ends (with an end marker or at the
// announced length) before contentSize bytes. Bytes after the announced length are ignored.
class LZMAStreamDecoder : public StoredStreamDecoder {
 public:
  LZMAStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader);
  ~LZMAStreamDecoder() override;

 protected:
  bool Begin() override;
  bool Decode(uint8_t* dest, uint32_t count) override;
  bool End() override { return true; }

 private:
  struct State;
  // Decodes more of the stream after the bytes held (at least one byte, unless it fails).
  bool DecodeMore();
  std::unique_ptr<State> state_;
};

}  // namespace kaz
