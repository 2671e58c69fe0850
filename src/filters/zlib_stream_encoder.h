// The zlib filter's stored form made from input that arrives in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kaz {

// Compresses input fed in pieces of any size into the very stream ZlibFilter::Encode makes of
// the whole (same wrapper, level and parameters: deflate's output does not depend on how its
// input is cut), handing the output on in pieces of at most 1 MiB as it is produced, so neither
// the input nor the output is held whole. Not thread-safe. Errors: 55 zlib reported a failure,
// 28 no memory, or the sink's own code.
class ZlibStreamEncoder {
 public:
  // Receives each piece of output; false stops the encoder (the sink sets the code).
  using Sink = std::function<bool(const uint8_t* bytes, uint32_t count)>;

  explicit ZlibStreamEncoder(Sink sink);
  ~ZlibStreamEncoder();
  ZlibStreamEncoder(const ZlibStreamEncoder&) = delete;
  ZlibStreamEncoder& operator=(const ZlibStreamEncoder&) = delete;

  bool Feed(const uint8_t* bytes, uint32_t count);
  // Ends the stream; its last bytes go to the sink.
  bool Finish();

 private:
  struct State;
  bool Run(const uint8_t* bytes, uint32_t count, int flush);
  std::unique_ptr<State> state_;
  Sink sink_;
  bool failed_ = false;
};

}  // namespace kaz
