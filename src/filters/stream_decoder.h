// The decoded bytes of a whole-file (unsliced) stored stream, produced in order a piece at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kaz {

// Reads `count` stored bytes at `offset` into `dest`; false with the error code set when they
// cannot all be read.
using StoredReader = std::function<bool(uint32_t offset, uint8_t* dest, uint32_t count)>;

// Decodes a stream of `storedSize` stored bytes, read through the reader kInputPiece bytes at a
// time, into its `contentSize` content bytes, holding only the decoder's state and one piece of
// input. A stream that the filter's whole Decode (followed by the check that it gave exactly
// contentSize bytes) refuses fails the Read that gets to the fault, with the code that decode
// gives (5 for a stream that ends before contentSize bytes); bytes before the fault are
// delivered. A failed decoder stays failed, with the same code, until Restart.
class StoredStreamDecoder {
 public:
  static constexpr uint32_t kInputPiece = 1u << 20;

  StoredStreamDecoder(uint32_t storedSize, uint32_t contentSize, StoredReader reader);
  virtual ~StoredStreamDecoder() = default;
  StoredStreamDecoder(const StoredStreamDecoder&) = delete;
  StoredStreamDecoder& operator=(const StoredStreamDecoder&) = delete;

  // The next `count` content bytes into dest (null: decoded and dropped). The Read that reaches
  // the content's end also checks that the stream ends there. REQUIRES: count <= what is left.
  bool Read(uint8_t* dest, uint32_t count);
  // Back to the first content byte.
  void Restart();
  // The content offset of the next byte Read delivers.
  uint32_t Position() const { return position_; }
  // Whether the failure was a read of stored bytes (the reader's code), not a fault of the stream.
  bool SourceFailed() const { return sourceFailed_; }
  uint32_t StoredSize() const { return storedSize_; }
  uint32_t ContentSize() const { return contentSize_; }

 protected:
  // Checks what can be checked before decoding and sets the decoder up from the start.
  virtual bool Begin() = 0;
  // Exactly the next `count` content bytes into dest.
  virtual bool Decode(uint8_t* dest, uint32_t count) = 0;
  // After the last content byte: checks that the stream ends there.
  virtual bool End() = 0;
  // The next stored bytes, up to kInputPiece of them: false at the end of the stored bytes, and
  // when they cannot be read (then SourceFailed).
  bool NextInput(const uint8_t** data, uint32_t* size);
  // Fails with `code`.
  static bool Fail(int32_t code);

  const uint32_t storedSize_;
  const uint32_t contentSize_;

 private:
  StoredReader reader_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> dropped_;  // room for bytes decoded only to get past them
  uint32_t storedOffset_ = 0;
  uint32_t position_ = 0;
  bool begun_ = false;
  bool failed_ = false;
  int32_t failCode_ = 0;
  bool sourceFailed_ = false;
};

}  // namespace kaz
