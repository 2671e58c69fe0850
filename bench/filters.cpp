// Throughput of each filter's Encode and Decode on 64 KiB and 4 MiB, next to the bare library
// call on the same data (zlib's compress/uncompress, the LZMA SDK encoder passes and decoder,
// EVP AES-256-ECB, a plain nibble-table loop for the scramble filter). The machine is shared, so
// compare with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/lzma_filter.h"
#include "filters/x86_filter.h"
#include "filters/zlib_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSizes[] = {64u << 10, 4u << 20};

// Mixed content: text-like runs with stretches of branch-rich code, roughly what a game client's
// data files hold.
Bytes Sample(uint32_t n) {
  static const char* kWords[] = {"texture ", "model ", "sound ", "level ", "the ", "of ", "\n",
                                 "script ", "name=", "0.5 ", "1024 ", "true "};
  // Seeded by the size alone, so the filter and the bare library call get identical input for the
  // same n.
  std::mt19937 rng(n);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    // One round in eight writes a code-like run; of the rest, one in five writes 32 random bytes
    // and the others a word.
    if (rng() % 8 == 0) {
      for (int i = 0; i < 64; ++i) {
        if (rng() % 3 == 0) {
          // A call operand relative to the current position, with a target below 4096. At position
          // 10,000 a target of 100 gives -9,900, stored low byte first as 54 D9 FF FF. Such
          // operands differ from call to call until an x86 conversion makes them absolute, which
          // is what gives the converted LZMA pass something to gain.
          const uint32_t rel = (rng() % 4096) - static_cast<uint32_t>(b.size());
          b.push_back(0xE8);
          for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(rel >> (8 * k)));
        } else {
          b.push_back(static_cast<uint8_t>(0x40 + rng() % 16));
        }
      }
    } else if (rng() % 5 == 0) {
      for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = kWords[rng() % 12];
      b.insert(b.end(), w, w + std::strlen(w));
    }
  }
  // The last run may overshoot n, so the surplus is cut off.
  b.resize(n);
  return b;
}

// Copies the sample into a filter buffer before timing starts. A failed allocation aborts, as
// there would be nothing valid to measure.
void Fill(kaz::Buffer& buffer, const Bytes& bytes) {
  if (!buffer.SetBufferSize(static_cast<uint32_t>(bytes.size()))) std::abort();
  std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  buffer.SetSize(static_cast<uint32_t>(bytes.size()));
}

// n is the unpacked size for encoding and decoding alike, so both rates count plain bytes, not
// packed ones.
void Finish(benchmark::State& state, uint32_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// ---- zlib ----

void ZlibEncodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, out;
  Fill(in, Sample(n));
  kaz::ZlibFilter filter;
  for (auto _ : state) {
    if (!filter.Encode(in, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

void ZlibEncodeBare(benchmark::State& state, uint32_t n) {
  const Bytes in = Sample(n);
  // compressBound is the worst-case output size, so compress cannot run out of room even on data
  // that does not shrink.
  Bytes out(compressBound(n));
  for (auto _ : state) {
    // compress reads the room from len and writes the packed size back, so it has to be reset in
    // each iteration.
    uLongf len = out.size();
    if (compress(out.data(), &len, in.data(), n) != Z_OK) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

void ZlibDecodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, packed, out;
  Fill(in, Sample(n));
  kaz::ZlibFilter filter;
  // Packed once outside the loop, so that only Decode is timed.
  if (!filter.Encode(in, packed)) std::abort();
  for (auto _ : state) {
    if (!filter.Decode(packed, out, n)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

void ZlibDecodeBare(benchmark::State& state, uint32_t n) {
  const Bytes in = Sample(n);
  Bytes packed(compressBound(n)), out(n);
  uLongf packedLen = packed.size();
  if (compress(packed.data(), &packedLen, in.data(), n) != Z_OK) std::abort();
  for (auto _ : state) {
    // In and out parameter again: the room on entry, the unpacked size on return.
    uLongf len = n;
    if (uncompress(out.data(), &len, packed.data(), packedLen) != Z_OK) state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

// ---- LZMA ----

void* SdkAlloc(ISzAllocPtr, size_t size) { return std::malloc(size); }
void SdkFree(ISzAllocPtr, void* p) { std::free(p); }
ISzAlloc g_alloc = {SdkAlloc, SdkFree};

// On entry destLen holds the room at dest, on return the size of the stream, so callers must reset
// it before each call. The coder properties go to props, which needs LZMA_PROPS_SIZE (5) bytes;
// they are not part of the stream, and the decoder needs them back.
SRes SdkEncode(const uint8_t* src, size_t n, uint8_t* dest, size_t* destLen, uint8_t* props) {
  CLzmaEncProps p;
  LzmaEncProps_Init(&p);
  p.level = 5;
  // A 16 MiB dictionary spans even the 4 MiB sample, so matches can reach back to its start.
  p.dictSize = 1u << 24;
  size_t propsLen = LZMA_PROPS_SIZE;
  return LzmaEncode(dest, destLen, src, n, &p, props, &propsLen, 0, nullptr, &g_alloc, &g_alloc);
}

void LzmaEncodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, out;
  Fill(in, Sample(n));
  kaz::LZMAFilter filter;
  for (auto _ : state) {
    if (!filter.Encode(in, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  // Size of the last output, shown beside the speed so that a faster encoder that packs worse is
  // noticed.
  state.counters["stored"] = out.Size();
  Finish(state, n);
}

// The automatic mode done with the SDK directly, as its own two-filter encoder does it: converted
// pass, unconverted pass, and the converted pass again when it was the smaller.
void LzmaEncodeBare(benchmark::State& state, uint32_t n) {
  const Bytes in = Sample(n);
  // The benchmarks here use the filter's layout: the flag in byte 0, the properties from byte 1
  // and the stream from byte 14. The 14 bytes in front are therefore not room for the stream.
  const size_t room = kaz::LZMAFilter::EncodeBound(n) - 14;
  Bytes out(room + 14), converted(n);
  for (auto _ : state) {
    // X86Convert works in place, so each iteration needs a fresh copy; converting the same bytes
    // twice would change the input.
    std::memcpy(converted.data(), in.data(), n);
    kaz::X86Convert(converted.data(), n, true);
    size_t convLen = room, plainLen = room;
    SdkEncode(converted.data(), n, out.data() + 14, &convLen, out.data() + 1);
    SdkEncode(in.data(), n, out.data() + 14, &plainLen, out.data() + 1);
    // Both passes wrote to the same place, so out now holds the unconverted stream. With sizes of
    // 100 converted and 120 plain, the converted pass has to run again; on a tie the plain stream
    // stays.
    if (convLen < plainLen) {
      // convLen holds the size of the first pass by now and must be the full room again.
      convLen = room;
      SdkEncode(converted.data(), n, out.data() + 14, &convLen, out.data() + 1);
    }
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

// One plain LzmaEncode call: the floor under any two-pass automatic mode.
void LzmaEncodeOnePass(benchmark::State& state, uint32_t n) {
  const Bytes in = Sample(n);
  const size_t room = kaz::LZMAFilter::EncodeBound(n) - 14;
  Bytes out(room + 14);
  for (auto _ : state) {
    size_t len = room;
    if (SdkEncode(in.data(), n, out.data() + 14, &len, out.data() + 1) != SZ_OK)
      state.SkipWithError("LzmaEncode failed");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

void LzmaDecodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, packed, out;
  Fill(in, Sample(n));
  kaz::LZMAFilter filter;
  if (!filter.Encode(in, packed)) std::abort();
  // The encoder's choice for this sample: 1 stands for the x86-converted stream, as the test in
  // LzmaDecodeBare shows.
  state.counters["flag"] = packed.Data()[0];
  for (auto _ : state) {
    if (!filter.Decode(packed, out, n)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

void LzmaDecodeBare(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, packed;
  Fill(in, Sample(n));
  // Packed by the filter rather than the SDK, so both decode benchmarks unpack the same stream.
  kaz::LZMAFilter filter;
  if (!filter.Encode(in, packed)) std::abort();
  const uint8_t* p = packed.Data();
  Bytes out(n);
  for (auto _ : state) {
    // LzmaDecode overwrites both lengths with what it produced and consumed, hence the reset.
    // inLen leaves out the 14 bytes before the stream.
    SizeT outLen = n, inLen = packed.Size() - 14;
    ELzmaStatus status;
    if (LzmaDecode(out.data(), &outLen, p + 14, &inLen, p + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                   &status, &g_alloc) != SZ_OK)
      state.SkipWithError("LzmaDecode failed");
    // Undoing the conversion belongs to the decoding, so it is timed too. It must follow the
    // decoder, since it works on the unpacked bytes.
    if (p[0] == 1) kaz::X86Convert(out.data(), outLen, false);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

// ---- AES ----

const uint8_t kKey[32] = {'b', 'e', 'n', 'c', 'h', ' ', 'k', 'e', 'y'};

void AesEncodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, out;
  Fill(in, Sample(n));
  kaz::AESFilter filter;
  // 9 is the number of characters set in kKey; the rest of the array is zero.
  if (!filter.SetKey(kKey, 9)) std::abort();
  for (auto _ : state) {
    if (!filter.Encode(in, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

void AesDecodeOurs(benchmark::State& state, uint32_t n) {
  kaz::Buffer in, enc, out;
  Fill(in, Sample(n));
  kaz::AESFilter filter;
  if (!filter.SetKey(kKey, 9) || !filter.Encode(in, enc)) std::abort();
  for (auto _ : state) {
    if (!filter.Decode(enc, out, 0)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

// Times only the Update call. ECB does not chain blocks, so one context serves all iterations
// without a new Init. Decryption runs on the plain sample: without padding any whole blocks are
// valid input, and the result is not looked at.
void AesBare(benchmark::State& state, uint32_t n, bool encrypt) {
  const Bytes in = Sample(n);
  // An Update call may need up to one 16-byte block beyond the input length.
  Bytes out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Fetched once, so the lookup of the algorithm stays out of the timing. The reference is owned
  // here and freed after the loop.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr)
                         : EVP_DecryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
  // Without padding the input must be whole 16-byte blocks, which both sizes are: 64 KiB is 4,096
  // of them.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) std::abort();
  for (auto _ : state) {
    int len = 0;
    const int r = encrypt ? EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n))
                          : EVP_DecryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n));
    if (r != 1) state.SkipWithError("EVP failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  Finish(state, n);
}

// ---- scramble ----

void ScrambleOurs(benchmark::State& state, uint32_t n, bool encode) {
  kaz::Buffer in, enc, out;
  Fill(in, Sample(n));
  kaz::CoderFilter filter;
  // enc is the input of the decode run; the encode run does not use it.
  if (!filter.SetSeedID(1) || !filter.Encode(in, enc)) std::abort();
  for (auto _ : state) {
    if (!(encode ? filter.Encode(in, out) : filter.Decode(enc, out, 0))) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.Data());
  }
  Finish(state, n);
}

void ScrambleBare(benchmark::State& state, uint32_t n, bool encode) {
  const Bytes in = Sample(n);
  const char* a = kaz::CoderAlphabet(1);
  // Each byte becomes two characters, so the encoded form takes 2 * n.
  Bytes enc(2 * n), out(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    // High half first: 0x3C becomes a[3] followed by a[12].
    enc[2 * i] = a[in[i] >> 4];
    enc[2 * i + 1] = a[in[i] & 15];
  }
  // Maps a character back to its place in the alphabet. -1 marks characters outside it, so the
  // element type has to be signed.
  int16_t reverse[256];
  for (int c = 0; c < 256; ++c) reverse[c] = -1;
  // char may be signed, so without the cast a character above 127 would give a negative index.
  for (int i = 0; i < 16; ++i) reverse[static_cast<uint8_t>(a[i])] = static_cast<int16_t>(i);
  for (auto _ : state) {
    if (encode) {
      for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = a[in[i] >> 4];
        out[2 * i + 1] = a[in[i] & 15];
      }
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        // Reverses the example above: 3 and 12 give 3 * 16 + 12 = 60, which is 0x3C.
        const int hi = reverse[enc[2 * i]], lo = reverse[enc[2 * i + 1]];
        if (hi < 0 || lo < 0) std::abort();
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, n);
}

// Registers fn once per size. The benchmarks run after this function has returned, so the lambda
// holds fn and n by value.
void Register(const std::string& name, std::function<void(benchmark::State&, uint32_t)> fn) {
  for (uint32_t n : kSizes) {
    const std::string label = name + "/" + (n < (1u << 20) ? "64KiB" : "4MiB");
    // The minimum over repetitions is the figure least disturbed by other work on the machine.
    benchmark::RegisterBenchmark(label.c_str(), [fn, n](benchmark::State& s) { fn(s, n); })
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
          // min_element returns the end iterator for an empty vector, which must not be
          // dereferenced.
          return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
        });
  }
}

// Its initialiser runs before main, so the benchmarks are registered by the time BENCHMARK_MAIN
// looks for them.
const bool kRegistered = [] {
  Register("Zlib/Encode/Ours", ZlibEncodeOurs);
  Register("Zlib/Encode/Bare", ZlibEncodeBare);
  Register("Zlib/Decode/Ours", ZlibDecodeOurs);
  Register("Zlib/Decode/Bare", ZlibDecodeBare);
  Register("Lzma/Encode/Ours", LzmaEncodeOurs);
  Register("Lzma/Encode/Bare", LzmaEncodeBare);
  Register("Lzma/Encode/BareOnePass", LzmaEncodeOnePass);
  Register("Lzma/Decode/Ours", LzmaDecodeOurs);
  Register("Lzma/Decode/Bare", LzmaDecodeBare);
  Register("Aes/Encode/Ours", AesEncodeOurs);
  // Register expects a function of state and size, so the lambda supplies the direction flag.
  Register("Aes/Encode/Bare", [](benchmark::State& s, uint32_t n) { AesBare(s, n, true); });
  Register("Aes/Decode/Ours", AesDecodeOurs);
  Register("Aes/Decode/Bare", [](benchmark::State& s, uint32_t n) { AesBare(s, n, false); });
  Register("Scramble/Encode/Ours", [](benchmark::State& s, uint32_t n) { ScrambleOurs(s, n, true); });
  Register("Scramble/Encode/Bare", [](benchmark::State& s, uint32_t n) { ScrambleBare(s, n, true); });
  Register("Scramble/Decode/Ours", [](benchmark::State& s, uint32_t n) { ScrambleOurs(s, n, false); });
  Register("Scramble/Decode/Bare", [](benchmark::State& s, uint32_t n) { ScrambleBare(s, n, false); });
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
