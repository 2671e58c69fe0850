#include "filters/lzma_filter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "filters/lzma_stream_decoder.h"
#include "filters/lzma_x86_setting.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"
#include "platform/thread.h"

namespace kaz {

namespace {

void* SdkAlloc(ISzAllocPtr /*self*/, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
// The encoder compares fields of its match finder before their first assignment (harmless, but
// not clean under memory checkers), so its blocks start zeroed. The large tables come straight
// from the system already zeroed, which keeps this cheap.
void* SdkAllocZeroed(ISzAllocPtr /*self*/, size_t size) {
  return size == 0 ? nullptr : std::calloc(1, size);
}
void SdkFree(ISzAllocPtr /*self*/, void* address) { std::free(address); }
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};
ISzAlloc g_sdkEncoderAlloc = {SdkAllocZeroed, SdkFree};

constexpr uint32_t kFlagOffset = 0;
constexpr uint32_t kPropsOffset = 1;
constexpr uint32_t kSizeOffset = 6;

void StoreLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The dictionary for n input bytes: 16 MiB, or the smallest size the stream's properties record
// that still holds the whole input (2 or 3 times a power of two, 4 KiB at least). The match
// finder's tables grow with the dictionary (about 11.5 bytes per dictionary byte), so a small file
// needs kilobytes. The SDK would take the input's size itself; rounded, the recorded size is the
// one the encoder used, and inputs of similar sizes share kept encoders. The match finder sizes
// its hash table by the power of two above the dictionary, so the rounding changes no stream.
uint32_t DictionaryFor(uint32_t n) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = LZMAFilter::kLevel;
  props.dictSize = LZMAFilter::kDictionarySize;
  props.reduceSize = n;
  LzmaEncProps_Normalize(&props);
  for (uint32_t i = 11; i < 24; ++i) {
    if (props.dictSize <= (2u << i)) return 2u << i;
    if (props.dictSize <= (3u << i)) return 3u << i;
  }
  return props.dictSize;
}

// An SDK encoder set to level 5 and one dictionary size. Each pass starts from a fully reset
// state; the match finder's tables stay allocated between passes and between calls.
class SdkEncoder {
 public:
  explicit SdkEncoder(uint32_t dictSize)
      : handle_(LzmaEnc_Create(&g_sdkEncoderAlloc)), dictSize_(dictSize) {}
  ~SdkEncoder() {
    if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &g_sdkEncoderAlloc, &g_sdkEncoderAlloc);
  }
  SdkEncoder(const SdkEncoder&) = delete;
  SdkEncoder& operator=(const SdkEncoder&) = delete;

  uint32_t DictSize() const { return dictSize_; }

  // Sets the properties up and writes their 5-byte encoding to `props`.
  SRes Init(uint8_t* props) {
    if (handle_ == nullptr) return SZ_ERROR_MEM;
    CLzmaEncProps encProps;
    LzmaEncProps_Init(&encProps);
    encProps.level = LZMAFilter::kLevel;
    encProps.dictSize = dictSize_;
    SRes res = LzmaEnc_SetProps(handle_, &encProps);
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (res == SZ_OK) res = LzmaEnc_WriteProperties(handle_, props, &propsSize);
    return res;
  }

  // One pass over src into dest (room bytes), no end marker; *produced is the stream length.
  SRes Encode(const uint8_t* src, size_t n, uint8_t* dest, size_t room, size_t* produced) {
    *produced = room;
    return LzmaEnc_MemEncode(handle_, dest, produced, src, n, 0, nullptr, &g_sdkEncoderAlloc,
                             &g_sdkEncoderAlloc);
  }

 private:
  CLzmaEncHandle handle_;
  uint32_t dictSize_;
};

// Encoders for small dictionaries, kept between calls for any thread to take, most recently
// returned first. Setting an encoder up (allocating and zeroing its tables) costs more than
// compressing a small file; above kMaxKeptDictionary the set-up is small against the work and the
// memory is given back at once. A process-wide set under a lock rather than one per thread: the
// encoding threads live for one call, and their thread-local objects would die with them.
class KeptEncoders {
 public:
  static constexpr uint32_t kMaxKeptDictionary = 1u << 20;
  static constexpr size_t kKept = 4;

  // An encoder for dictSize, kept or new; null when out of memory.
  std::unique_ptr<SdkEncoder> Take(uint32_t dictSize) {
    {
      platform::ScopedLock hold(lock_);
      for (auto& slot : kept_) {
        if (slot && slot->DictSize() == dictSize) return std::move(slot);
      }
    }
    return std::unique_ptr<SdkEncoder>(new (std::nothrow) SdkEncoder(dictSize));
  }

  // Hands an encoder back after a successful call: kept when small, else released.
  void Return(std::unique_ptr<SdkEncoder> encoder) {
    if (!encoder || encoder->DictSize() > kMaxKeptDictionary) return;
    platform::ScopedLock hold(lock_);
    // The oldest goes (its destructor runs when `encoder` leaves this scope).
    for (size_t i = 0; i < kKept && encoder; ++i) std::swap(kept_[i], encoder);
  }

 private:
  platform::CriticalSection lock_;
  std::unique_ptr<SdkEncoder> kept_[kKept];
};

KeptEncoders& Kept() {
  static KeptEncoders* kept = new KeptEncoders;  // never destroyed: encodes may run at exit
  return *kept;
}

}  // namespace

uint32_t LZMAFilter::EncodeBound(uint32_t n) { return (n / 20) * 21 + 0x10000; }

uint64_t LZMAFilter::DecodeBound(uint32_t n) {
  return n > kHeaderSize ? kMaxExpansion * (n - kHeaderSize) : 0;
}

bool LZMAFilter::Encode(const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  const uint32_t bound = EncodeBound(n);
  if (!output.SetBufferSize(bound)) return false;
  if (bound <= kHeaderSize) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const size_t room = bound - kHeaderSize;

  // The converted copy of the input and the stream made from it share one scratch block. The
  // converted stream is kept aside so that, when it wins, it is copied instead of recompressed.
  // With the converter off there is no converted pass at all.
  const bool tryConverted = LzmaX86Setting() == LzmaX86Mode::Auto;
  std::unique_ptr<uint8_t[]> scratch;
  if (tryConverted) {
    scratch.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n) + room]);
    if (!scratch) {
      SetLastErrorCode(LzmaEncodeFailed);
      return false;
    }
  }
  uint8_t* converted = scratch.get();
  uint8_t* convertedStream = tryConverted ? scratch.get() + n : nullptr;
  if (tryConverted) {
    std::memcpy(converted, input.Data(), n);
    X86Convert(converted, n, true);
  }

  uint8_t props[LZMA_PROPS_SIZE];
  std::unique_ptr<SdkEncoder> encoder = Kept().Take(DictionaryFor(n));
  SRes res = encoder ? encoder->Init(props) : SZ_ERROR_MEM;
  if (res != SZ_OK) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  // When the converter changed nothing, the converted pass would write the plain stream again and
  // lose the tie: it is skipped.
  size_t convertedSize = 0;
  bool convertedFits = false;
  if (tryConverted && std::memcmp(converted, input.Data(), n) != 0) {
    res = encoder->Encode(converted, n, convertedStream, room, &convertedSize);
    if (res != SZ_OK && res != SZ_ERROR_OUTPUT_EOF) {
      SetLastErrorCode(LzmaEncodeFailed);
      return false;
    }
    convertedFits = res == SZ_OK;
  }

  // The unconverted pass wins on a tie, so it only needs as much room as the converted result;
  // running out of that room means the converted stream is strictly smaller.
  uint8_t* out = output.Data();
  size_t plainSize = 0;
  res = encoder->Encode(input.Data(), n, out + kHeaderSize, convertedFits ? convertedSize : room,
                       &plainSize);
  if (res != SZ_OK && res != SZ_ERROR_OUTPUT_EOF) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const bool plainFits = res == SZ_OK;
  Kept().Return(std::move(encoder));
  if (!plainFits && !convertedFits) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }

  size_t streamSize = plainSize;
  out[kFlagOffset] = 0;
  if (!plainFits) {
    std::memcpy(out + kHeaderSize, convertedStream, convertedSize);
    streamSize = convertedSize;
    out[kFlagOffset] = 1;
  }
  std::memcpy(out + kPropsOffset, props, LZMA_PROPS_SIZE);
  StoreLe64(out + kSizeOffset, n);
  if (streamSize > output.Capacity() - kHeaderSize) return false;
  output.SetSize(static_cast<uint32_t>(kHeaderSize + streamSize));
  return true;
}

bool LZMAFilter::Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (expectedSize == 0) {
    SetLastErrorCode(ZeroOutputSize);
    return false;
  }
  if (n < kHeaderSize) {
    SetLastErrorCode(LzmaBadHeader);
    return false;
  }
  const uint8_t* in = input.Data();
  const uint64_t announced = LoadLe64(in + kSizeOffset);
  if (announced == 0) {
    SetLastErrorCode(LzmaBadHeader);
    return false;
  }
  if (announced > expectedSize) {  // expectedSize < 2^32 also rules out 4 GiB and more
    SetLastErrorCode(LzmaSizeMismatch);
    return false;
  }
  // A stream too short for the length it announces would run out of input while decoding; it
  // fails as such a truncated stream does, before the announced room is allocated.
  if (announced > DecodeBound(n)) {
    SetLastErrorCode(LzmaDecodeFailed);
    return false;
  }
  const uint8_t flag = in[kFlagOffset];
  if (flag > 1) {
    SetLastErrorCode(LzmaDecodeFailed);
    return false;
  }
  const uint32_t u = static_cast<uint32_t>(announced);
  if (!output.SetBufferSize(u)) return false;

  SizeT produced = u;
  SizeT consumed = n - kHeaderSize;
  ELzmaStatus status;
  const SRes res = LzmaDecode(output.Data(), &produced, in + kHeaderSize, &consumed,
                              in + kPropsOffset, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                              &g_sdkAlloc);
  if (res != SZ_OK) {
    SetLastErrorCode(LzmaDecodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  if (flag == 1) X86Convert(output.Data(), produced, false);
  output.SetSize(static_cast<uint32_t>(produced));
  return true;
}

namespace {

// Input moves to the passes, and their results are kept, in blocks of this size; Feed waits
// while this many input blocks are not yet read by both passes, and the pass as it is waits
// while this many of its output blocks are not yet in the sink.
constexpr uint32_t kStreamBlock = 1u << 20;
constexpr size_t kStreamBlocksAhead = 4;

std::atomic<uint32_t> heldLimit{LZMAStreamEncoder::kHeldLimit};

}  // namespace

struct LZMAStreamEncoder::Shared {
  using Block = std::shared_ptr<const std::vector<uint8_t>>;
  struct OutBlock {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
  };

  struct Pass;
  // The SDK hands its stream objects back to their callbacks: each is the first member here.
  struct InAdapter {
    ISeqInStream base;
    Pass* pass;
  };
  struct OutAdapter {
    ISeqOutStream base;
    Pass* pass;
  };

  struct Pass {
    Shared* shared = nullptr;
    bool converted = false;
    CLzmaEncHandle handle = nullptr;
    platform::Thread thread;
    bool started = false;
    platform::ManualResetEvent ready;  // input, the end or a stop for this pass
    InAdapter in{};
    OutAdapter out{};
    uint64_t cursor = 0;  // guarded by Shared::lock: the next input block to read
    bool done = false;    // guarded by Shared::lock: the pass has ended

    // This pass's thread only (the caller once it is joined).
    SRes result = SZ_OK;
    bool overflow = false;  // the stream outgrew the room Encode gives it
    bool noMemory = false;
    uint64_t size = 0;      // stream bytes made
    uint64_t room = 0;
    // The converted pass: its stream while it stays within the held limit (`counting` after).
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    bool counting = false;
    // The pass as it is: the output block being filled, handed to the caller once full.
    OutBlock filling;
    Block current;
    size_t currentAt = 0;
    std::unique_ptr<X86StreamEncoder> x86;
    std::vector<uint8_t> convertedBytes;
    size_t convertedAt = 0;
    bool atEnd = false;
  };

  uint32_t size;
  uint64_t held;  // the converted pass's result kept at most
  uint8_t props[LZMA_PROPS_SIZE] = {};
  Pass passes[2];  // as it is, converted
  StoredSink* sink = nullptr;

  // Guarded by lock: the input blocks not yet read by both passes, the first one's number, and
  // whether the input ended or the passes are to stop; the output blocks of the pass as it is
  // not yet in the sink. `space` (for the caller) is set when input blocks are released, output
  // blocks arrive or a pass ends; `outSpace` (for the pass as it is) when output blocks leave.
  platform::CriticalSection lock;
  platform::ManualResetEvent space;
  platform::ManualResetEvent outSpace;
  std::deque<Block> queue;
  uint64_t first = 0;
  bool ended = false;
  bool aborted = false;
  std::deque<OutBlock> outQueue;

  // The caller's.
  uint64_t fed = 0;
  bool feedFailed = false;
  bool sinkFailed = false;
  bool headerStored = false;

  // With the converter off only passes[0] runs; passes[1] reads nothing and never fits.
  bool plainOnly = false;

  Shared(uint32_t n, uint64_t heldBytes) : size(n), held(heldBytes) {}

  // REQUIRES: lock held.
  void Release() {
    while (!queue.empty() && passes[0].cursor > first && passes[1].cursor > first) {
      queue.pop_front();
      ++first;
      space.Set();
    }
  }

  // The next input block for `pass`; null at the end of the input, or with *stop when the
  // passes are to stop.
  Block Take(Pass& pass, bool* stop) {
    platform::ScopedLock hold(lock);
    for (;;) {
      if (aborted) {
        *stop = true;
        return nullptr;
      }
      if (pass.cursor < first + queue.size()) {
        Block block = queue[static_cast<size_t>(pass.cursor - first)];
        ++pass.cursor;
        Release();
        return block;
      }
      if (ended) return nullptr;
      pass.ready.Reset();
      lock.Leave();
      pass.ready.Wait(platform::kWaitInfinite);
      lock.Enter();
    }
  }

  static SRes Read(ISeqInStreamPtr stream, void* buffer, size_t* size) {
    Pass& pass = *reinterpret_cast<const InAdapter*>(stream)->pass;
    const size_t want = *size;
    *size = 0;
    for (;;) {
      const uint8_t* from = nullptr;
      size_t available = 0;
      if (pass.converted) {
        from = pass.convertedBytes.data() + pass.convertedAt;
        available = pass.convertedBytes.size() - pass.convertedAt;
      } else if (pass.current != nullptr) {
        from = pass.current->data() + pass.currentAt;
        available = pass.current->size() - pass.currentAt;
      }
      if (available != 0) {
        const size_t n = available < want ? available : want;
        std::memcpy(buffer, from, n);
        *size = n;
        if (pass.converted) {
          pass.convertedAt += n;
          if (pass.convertedAt == pass.convertedBytes.size()) {
            pass.convertedBytes.clear();
            pass.convertedAt = 0;
          }
        } else {
          pass.currentAt += n;
        }
        return SZ_OK;
      }
      if (pass.atEnd) return SZ_OK;  // nothing more: the end of the stream
      bool stop = false;
      Block block = pass.shared->Take(pass, &stop);
      if (stop) return SZ_ERROR_READ;
      if (pass.converted) {
        if (block == nullptr) {
          pass.x86->Finish(&pass.convertedBytes);
          pass.atEnd = true;
        } else {
          pass.x86->Feed(block->data(), block->size(), &pass.convertedBytes);
        }
      } else {
        pass.current = std::move(block);
        pass.currentAt = 0;
        if (pass.current == nullptr) pass.atEnd = true;
      }
    }
  }

  // Hands the filled output block of the pass as it is to the caller, waiting while the caller
  // has kStreamBlocksAhead of them to store (unless `last`). False when the passes are to stop.
  bool HandOver(Pass& pass, bool last) {
    platform::ScopedLock hold(lock);
    while (!last && outQueue.size() >= kStreamBlocksAhead && !aborted) {
      outSpace.Reset();
      lock.Leave();
      outSpace.Wait(platform::kWaitInfinite);
      lock.Enter();
    }
    if (aborted) return false;
    outQueue.push_back(std::move(pass.filling));
    pass.filling = OutBlock{};
    space.Set();
    return true;
  }

  // The pass as it is keeps its whole stream, past its room too (it is what the converted pass
  // is encoded again from); the converted pass stops once it outgrows its room.
  static size_t Write(ISeqOutStreamPtr stream, const void* bytes, size_t size) {
    Pass& pass = *reinterpret_cast<const OutAdapter*>(stream)->pass;
    if (size > pass.room - std::min(pass.size, pass.room)) {
      pass.overflow = true;
      if (pass.converted) return 0;
    }
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    if (pass.converted && !pass.counting && pass.size + size > pass.shared->held) {
      pass.blocks.clear();  // from here on only counted
      pass.counting = true;
    }
    if (pass.converted && pass.counting) {
      pass.size += size;
      return size;
    }
    for (size_t left = size; left > 0;) {
      const size_t at = static_cast<size_t>(pass.size % kStreamBlock);
      uint8_t* into = nullptr;
      if (pass.converted) {
        if (at == 0) {
          pass.blocks.emplace_back(new (std::nothrow) uint8_t[kStreamBlock]);
          if (!pass.blocks.back()) {
            pass.noMemory = true;
            return 0;
          }
        }
        into = pass.blocks.back().get();
      } else {
        if (!pass.filling.bytes) {
          pass.filling.bytes.reset(new (std::nothrow) uint8_t[kStreamBlock]);
          if (!pass.filling.bytes) {
            pass.noMemory = true;
            return 0;
          }
        }
        into = pass.filling.bytes.get();
      }
      const size_t n = left < kStreamBlock - at ? left : kStreamBlock - at;
      std::memcpy(into + at, from, n);
      from += n;
      left -= n;
      pass.size += n;
      if (!pass.converted) {
        pass.filling.size = static_cast<uint32_t>(at + n);
        if (pass.filling.size == kStreamBlock && !pass.shared->HandOver(pass, false)) return 0;
      }
    }
    return size;
  }

  uint32_t Run(Pass& pass) {
    pass.result = LzmaEnc_Encode(pass.handle, &pass.out.base, &pass.in.base, nullptr, &g_sdkEncoderAlloc,
                                 &g_sdkEncoderAlloc);
    if (pass.result != SZ_OK) pass.blocks.clear();  // a stream that cannot be used
    if (pass.result == SZ_OK && !pass.converted && pass.filling.size != 0 && !HandOver(pass, true)) {
      pass.result = SZ_ERROR_WRITE;
    }
    pass.current = nullptr;
    platform::ScopedLock hold(lock);
    pass.cursor = UINT64_MAX;  // reads nothing more
    pass.done = true;
    Release();
    space.Set();
    return 0;
  }

  void Stop() {
    {
      platform::ScopedLock hold(lock);
      aborted = true;
      for (Pass& pass : passes) pass.ready.Set();
      outSpace.Set();
    }
    for (Pass& pass : passes) {
      if (pass.started) pass.thread.Join(nullptr);
      pass.started = false;
    }
  }

  // The stored form's header for the pass with `flag`.
  void Header(uint8_t flag, uint8_t* header) const {
    header[kFlagOffset] = flag;
    std::memcpy(header + kPropsOffset, props, LZMA_PROPS_SIZE);
    StoreLe64(header + kSizeOffset, size);
  }

  bool SinkStep(bool ok) {
    if (!ok) sinkFailed = true;
    return ok;
  }

  // Puts the header (first) and the output blocks ready into the sink.
  bool Drain() {
    if (sinkFailed) return false;
    if (!headerStored) {
      uint8_t header[LZMAFilter::kHeaderSize];
      Header(0, header);
      if (!SinkStep(sink->Append(header, LZMAFilter::kHeaderSize))) return false;
      headerStored = true;
    }
    for (;;) {
      OutBlock block;
      {
        platform::ScopedLock hold(lock);
        if (outQueue.empty()) return true;
        block = std::move(outQueue.front());
        outQueue.pop_front();
        outSpace.Set();
      }
      if (!SinkStep(sink->Append(block.bytes.get(), block.size))) return false;
    }
  }

  // Stores output until the pass as it is has ended and all of it is in the sink.
  bool DrainToEnd() {
    for (;;) {
      if (!Drain()) return false;
      platform::ScopedLock hold(lock);
      if (!outQueue.empty()) continue;
      if (passes[0].done) return true;
      space.Reset();
      lock.Leave();
      space.Wait(platform::kWaitInfinite);
      lock.Enter();
    }
  }

  bool Reencode(Pass& pass, uint32_t plainStored);
};

// The converted pass again, from the stream as it is in the sink's first `plainStored` bytes: its
// stored form goes after them, then to the front, and the rest is cut.
bool LZMAStreamEncoder::Shared::Reencode(Pass& pass, uint32_t plainStored) {
  struct Source {
    ISeqInStream base;
    LZMAStreamDecoder* decoder;
    X86StreamEncoder* x86;
    uint32_t left;  // input bytes not yet decoded
    bool finished;  // the converter has handed out its last bytes
    bool failed;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> converted;
    size_t at;
  };
  struct Target {
    ISeqOutStream base;
    StoredSink* sink;
    uint64_t size;
    uint64_t expected;
    bool failed;
  };
  StoredSink* target = sink;
  LZMAStreamDecoder decoder(plainStored, size, [target](uint32_t offset, uint8_t* dest, uint32_t count) {
    return target->Read(offset, dest, count);
  });
  X86StreamEncoder x86(size);
  Source source{{}, &decoder, &x86, size, false, false, {}, {}, 0};
  source.base.Read = [](ISeqInStreamPtr stream, void* buffer, size_t* wanted) -> SRes {
    Source& in = *reinterpret_cast<Source*>(const_cast<ISeqInStream*>(stream));
    while (in.at == in.converted.size()) {
      if (in.finished) {
        *wanted = 0;  // the end of the stream
        return SZ_OK;
      }
      in.converted.clear();
      in.at = 0;
      if (in.left == 0) {
        in.x86->Finish(&in.converted);
        in.finished = true;
        continue;
      }
      const uint32_t n = in.left < kStreamBlock ? in.left : kStreamBlock;
      in.plain.resize(n);
      if (!in.decoder->Read(in.plain.data(), n)) {
        in.failed = true;
        *wanted = 0;
        return SZ_ERROR_READ;
      }
      in.left -= n;
      in.x86->Feed(in.plain.data(), n, &in.converted);
    }
    const size_t n = std::min(*wanted, in.converted.size() - in.at);
    std::memcpy(buffer, in.converted.data() + in.at, n);
    in.at += n;
    *wanted = n;
    return SZ_OK;
  };

  uint8_t header[LZMAFilter::kHeaderSize];
  Header(1, header);
  if (!SinkStep(sink->Append(header, LZMAFilter::kHeaderSize))) return false;
  Target out{{}, sink, 0, pass.size, false};
  out.base.Write = [](ISeqOutStreamPtr stream, const void* bytes, size_t count) -> size_t {
    Target& to = *reinterpret_cast<Target*>(const_cast<ISeqOutStream*>(stream));
    // A stream longer than the counted one is not the same stream: it stops here.
    if (count > to.expected - to.size) return 0;
    if (!to.sink->Append(static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count))) {
      to.failed = true;
      return 0;
    }
    to.size += count;
    return count;
  };
  const SRes res =
      LzmaEnc_Encode(pass.handle, &out.base, &source.base, nullptr, &g_sdkEncoderAlloc, &g_sdkEncoderAlloc);
  if (out.failed) return SinkStep(false);
  if (source.failed) {
    if (decoder.SourceFailed()) sinkFailed = true;
    return false;  // the decoder's or the sink's code
  }
  if (res != SZ_OK || out.size != pass.size) {
    SetLastErrorCode(res == SZ_ERROR_MEM ? OutOfMemory : LzmaEncodeFailed);
    return false;
  }
  const uint32_t stored = static_cast<uint32_t>(LZMAFilter::kHeaderSize + out.size);
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kStreamBlock]);
  if (!piece) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  for (uint32_t at = 0; at < stored;) {
    const uint32_t n = std::min(stored - at, kStreamBlock);
    if (!SinkStep(sink->Read(plainStored + at, piece.get(), n)) || !SinkStep(sink->Patch(at, piece.get(), n))) {
      return false;
    }
    at += n;
  }
  return SinkStep(sink->Truncate(stored));
}

LZMAStreamEncoder::LZMAStreamEncoder(uint32_t size)
    : shared_(new Shared(size, heldLimit.load(std::memory_order_relaxed))) {}

LZMAStreamEncoder::~LZMAStreamEncoder() {
  shared_->Stop();
  for (Shared::Pass& pass : shared_->passes) {
    if (pass.handle != nullptr) LzmaEnc_Destroy(pass.handle, &g_sdkEncoderAlloc, &g_sdkEncoderAlloc);
  }
}

void LZMAStreamEncoder::SetHeldLimitForTesting(uint32_t bytes) {
  heldLimit.store(bytes != 0 ? bytes : kHeldLimit, std::memory_order_relaxed);
}

bool LZMAStreamEncoder::Start(StoredSink* sink) {
  Shared& s = *shared_;
  s.sink = sink;
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = LZMAFilter::kLevel;
  props.dictSize = DictionaryFor(s.size);
  s.plainOnly = LzmaX86Setting() == LzmaX86Mode::Off;
  if (s.plainOnly) s.passes[1].cursor = UINT64_MAX;
  for (int i = 0; i < (s.plainOnly ? 1 : 2); ++i) {
    Shared::Pass& pass = s.passes[i];
    pass.shared = &s;
    pass.converted = i == 1;
    pass.in.base.Read = &Shared::Read;
    pass.in.pass = &pass;
    pass.out.base.Write = &Shared::Write;
    pass.out.pass = &pass;
    pass.room = LZMAFilter::EncodeBound(s.size) - LZMAFilter::kHeaderSize;
    if (pass.converted) pass.x86 = std::make_unique<X86StreamEncoder>(s.size);
    pass.handle = LzmaEnc_Create(&g_sdkEncoderAlloc);
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (pass.handle == nullptr || LzmaEnc_SetProps(pass.handle, &props) != SZ_OK ||
        LzmaEnc_WriteProperties(pass.handle, s.props, &propsSize) != SZ_OK) {
      SetLastErrorCode(LzmaEncodeFailed);
      return false;
    }
  }
  for (Shared::Pass& pass : s.passes) {
    if (pass.handle == nullptr) continue;  // the converted pass, with the converter off
    Shared::Pass* running = &pass;
    Shared* shared = &s;
    pass.started = pass.thread.Start([shared, running] { return shared->Run(*running); });
    if (!pass.started) {
      s.Stop();
      SetLastErrorCode(OutOfMemory);
      return false;
    }
  }
  return true;
}

bool LZMAStreamEncoder::Feed(const uint8_t* bytes, uint32_t count) {
  Shared& s = *shared_;
  if (s.feedFailed || s.sinkFailed) return false;
  while (count > 0) {
    const uint32_t n = count < kStreamBlock ? count : kStreamBlock;
    Shared::Block block;
    try {
      block = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + n);
    } catch (const std::bad_alloc&) {
      s.feedFailed = true;
      SetLastErrorCode(OutOfMemory);
      return false;
    }
    bytes += n;
    count -= n;
    s.fed += n;
    // Output is stored while the passes are waited for: the pass as it is may be waiting for that.
    for (;;) {
      if (!s.Drain()) return false;
      platform::ScopedLock hold(s.lock);
      if (s.queue.size() < kStreamBlocksAhead) {
        s.queue.push_back(std::move(block));
        s.Release();  // at once when both passes have ended
        for (Shared::Pass& pass : s.passes) pass.ready.Set();
        break;
      }
      if (!s.outQueue.empty()) continue;
      s.space.Reset();
      s.lock.Leave();
      s.space.Wait(platform::kWaitInfinite);
      s.lock.Enter();
    }
  }
  return s.Drain();
}

bool LZMAStreamEncoder::Finish() {
  Shared& s = *shared_;
  if (s.feedFailed || s.sinkFailed) return false;
  {
    platform::ScopedLock hold(s.lock);
    s.ended = true;
    for (Shared::Pass& pass : s.passes) pass.ready.Set();
  }
  const bool drained = s.DrainToEnd();
  if (!drained) s.Stop();
  for (Shared::Pass& pass : s.passes) {
    if (pass.started) pass.thread.Join(nullptr);
    pass.started = false;
  }
  if (!drained) return false;
  if (s.passes[0].noMemory || s.passes[1].noMemory) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  if (s.fed != s.size) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // As Encode decides: the stream as it is wins a tie, a pass that outgrew its room loses.
  bool fits[2];
  fits[1] = false;
  for (int i = 0; i < (s.plainOnly ? 1 : 2); ++i) {
    const Shared::Pass& pass = s.passes[i];
    const bool ran = pass.result == SZ_OK || (pass.converted && pass.result == SZ_ERROR_WRITE && pass.overflow);
    if (!ran) {
      SetLastErrorCode(LzmaEncodeFailed);
      return false;
    }
    fits[i] = pass.result == SZ_OK && !pass.overflow;
  }
  if (!fits[0] && !fits[1]) {
    SetLastErrorCode(LzmaEncodeFailed);
    return false;
  }
  const bool plainWins = fits[0] && (!fits[1] || s.passes[0].size <= s.passes[1].size);
  if (plainWins) return true;  // already in the sink
  // The converted stream is strictly smaller: it replaces the stream as it is. The encoder of
  // that one is given back first.
  Shared::Pass& pass = s.passes[1];
  LzmaEnc_Destroy(s.passes[0].handle, &g_sdkEncoderAlloc, &g_sdkEncoderAlloc);
  s.passes[0].handle = nullptr;
  const uint64_t plainStored = LZMAFilter::kHeaderSize + s.passes[0].size;
  if (pass.counting) return s.Reencode(pass, static_cast<uint32_t>(plainStored));
  uint8_t header[LZMAFilter::kHeaderSize];
  s.Header(1, header);
  if (!s.SinkStep(s.sink->Truncate(0)) || !s.SinkStep(s.sink->Append(header, LZMAFilter::kHeaderSize))) {
    return false;
  }
  uint64_t left = pass.size;
  for (const auto& block : pass.blocks) {
    const uint32_t n = static_cast<uint32_t>(left < kStreamBlock ? left : kStreamBlock);
    if (!s.SinkStep(s.sink->Append(block.get(), n))) return false;
    left -= n;
  }
  return true;
}

}  // namespace kaz
