// Streamed decoding of whole-file zlib and LZMA streams: read in pieces of any size, the bytes are
// those of the one-shot decode, and a stream the one-shot decode refuses fails with its code.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "filter_test_util.h"
#include "filters/lzma_filter.h"
#include "filters/lzma_stream_decoder.h"
#include "filters/zlib_filter.h"
#include "filters/zlib_stream_decoder.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using testing::Bytes;

enum class Kind { kZlib, kLzma };

IRWFilter& FilterOf(Kind kind) {
  static ZlibFilter zlib;
  static LZMAFilter lzma;
  if (kind == Kind::kZlib) return zlib;
  return lzma;
}

Bytes Encode(Kind kind, const Bytes& content) {
  Buffer in, out;
  testing::Fill(in, content);
  EXPECT_TRUE(FilterOf(kind).Encode(in, out)) << GetLastErrorCode();
  return testing::ToBytes(out);
}

// The stored bytes of one file, read as the pack gives them; `failAt` makes reads that reach
// that offset fail with code 22.
struct Stored {
  Bytes bytes;
  uint64_t failAt = UINT64_MAX;
  uint64_t bytesRead = 0;
  StoredReader Reader() {
    return [this](uint32_t offset, uint8_t* dest, uint32_t count) {
      EXPECT_LE(static_cast<uint64_t>(offset) + count, bytes.size());
      if (offset + static_cast<uint64_t>(count) > failAt) {
        SetLastErrorCode(BadBlockTag);
        return false;
      }
      std::copy(bytes.begin() + offset, bytes.begin() + offset + count, dest);
      bytesRead += count;
      return true;
    };
  }
};

std::unique_ptr<StoredStreamDecoder> NewDecoder(Kind kind, Stored& stored, uint32_t contentSize) {
  const uint32_t n = static_cast<uint32_t>(stored.bytes.size());
  if (kind == Kind::kZlib) return std::make_unique<ZlibStreamDecoder>(n, contentSize, stored.Reader());
  return std::make_unique<LZMAStreamDecoder>(n, contentSize, stored.Reader());
}

// What the whole decode makes of `stored` for an entry of `contentSize` bytes: the content, or
// the code of its failure (the filter's, or 5 for another length).
struct WholeResult {
  bool ok;
  int32_t code;
  Bytes content;
};
WholeResult WholeDecode(Kind kind, const Bytes& stored, uint32_t contentSize) {
  Buffer in, out;
  testing::Fill(in, stored);
  SetLastErrorCode(Success);
  const bool decoded = FilterOf(kind).Decode(in, out, contentSize);
  if (decoded && out.Size() == contentSize) return {true, Success, testing::ToBytes(out)};
  return {false, decoded ? static_cast<int32_t>(ReadFailed) : GetLastErrorCode(), {}};
}

// Reads the whole content in pieces of `piece` bytes; the bytes delivered before a failure, its
// code and where it happened.
struct StreamResult {
  bool ok = true;
  int32_t code = Success;
  Bytes content;
};
StreamResult ReadInPieces(StoredStreamDecoder& decoder, uint32_t contentSize, uint32_t piece) {
  StreamResult r;
  Bytes buffer(piece);
  while (r.content.size() < contentSize) {
    const uint32_t n = std::min<uint32_t>(piece, contentSize - static_cast<uint32_t>(r.content.size()));
    SetLastErrorCode(Success);
    if (!decoder.Read(buffer.data(), n)) {
      r.ok = false;
      r.code = GetLastErrorCode();
      return r;
    }
    EXPECT_EQ(decoder.Position(), r.content.size() + n);
    r.content.insert(r.content.end(), buffer.begin(), buffer.begin() + n);
  }
  return r;
}

TEST(StoredStreamDecoder, PiecesGiveTheOneShotBytes) {
  const struct {
    const char* name;
    Bytes content;
  } contents[] = {
      {"one byte", {0xE8}},
      {"four bytes", {0xE8, 1, 2, 3}},
      {"five bytes", {0xE8, 1, 2, 3, 0}},
      {"text of a page", testing::TextBytes(4096, 1)},
      {"text of a page and one", testing::TextBytes(4097, 2)},
      {"random, past the input piece", testing::RandomBytes(StoredStreamDecoder::kInputPiece + 3, 3)},
      {"machine code", support::CallHeavyCode(700000, 4)},
      {"dense branches", testing::BranchDenseBytes(300000, 5)},
      {"text past the decoded piece", testing::TextBytes((256u << 10) + 1, 6)},
      {"zeros", Bytes(3u << 20, 0)},
  };
  bool sawConverted = false;
  for (const Kind kind : {Kind::kZlib, Kind::kLzma}) {
    for (const auto& c : contents) {
      Stored stored{Encode(kind, c.content)};
      if (kind == Kind::kLzma && stored.bytes[0] == 1) sawConverted = true;
      const uint32_t size = static_cast<uint32_t>(c.content.size());
      for (const uint32_t piece : {1u, 4095u, 65536u, size}) {
        if (piece == 1 && size > 70000) continue;  // a byte at a time is slow and adds nothing
        SCOPED_TRACE(std::string(kind == Kind::kZlib ? "zlib, " : "LZMA, ") + c.name + ", pieces of " +
                     std::to_string(piece));
        stored.bytesRead = 0;
        auto decoder = NewDecoder(kind, stored, size);
        const StreamResult r = ReadInPieces(*decoder, size, piece);
        ASSERT_TRUE(r.ok) << r.code;
        EXPECT_TRUE(r.content == c.content);
        EXPECT_EQ(stored.bytesRead, stored.bytes.size()) << "each stored byte read once";
        // Again from the start, then skipping: the same bytes.
        decoder->Restart();
        const uint32_t skip = size / 3;
        Bytes tail(size - skip);
        ASSERT_TRUE(decoder->Read(nullptr, skip));
        ASSERT_TRUE(decoder->Read(tail.data(), size - skip)) << GetLastErrorCode();
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), c.content.begin() + skip));
      }
    }
  }
  EXPECT_TRUE(sawConverted) << "no content made the LZMA encoder keep the converted pass";
}

// Damaged, truncated, extended and mislabelled streams: read in pieces, they deliver the
// content's bytes as far as they get, and succeed or fail as the whole decode does, with its code.
TEST(StoredStreamDecoder, HostileStreamsFailAsTheWholeDecodeFails) {
  const int32_t kNone = -1;
  struct Case {
    const char* name;
    int kindMask;  // 1 zlib, 2 LZMA
    std::function<void(Bytes&)> damage;
    int64_t sizeChange;  // of the content size the entry records
    int32_t zlibCode, lzmaCode;  // what the whole decode gives, Success when it accepts
  };
  const Case cases[] = {
      {"intact", 3, [](Bytes&) {}, 0, Success, Success},
      {"truncated by one byte", 3, [](Bytes& b) { b.pop_back(); }, 0, ZlibDecodeFailed, LzmaDecodeFailed},
      {"truncated to half", 3, [](Bytes& b) { b.resize(b.size() / 2); }, 0, ZlibDecodeFailed, LzmaDecodeFailed},
      {"trailing garbage", 3, [](Bytes& b) { b.insert(b.end(), 100, 0x5A); }, 0, Success, Success},
      {"checksum flipped", 1, [](Bytes& b) { b.back() ^= 1; }, 0, ZlibDecodeFailed, kNone},
      {"content one byte longer than the stream", 3, [](Bytes&) {}, 1, ReadFailed, ReadFailed},
      {"content one byte shorter than the stream", 3, [](Bytes&) {}, -1, ZlibDecodeFailed, LzmaSizeMismatch},
      {"header announcing one byte less", 2,
       [](Bytes& b) { b[6] = static_cast<uint8_t>(b[6] - 1); }, 0, kNone, ReadFailed},
      {"header announcing zero bytes", 2, [](Bytes& b) { std::fill(b.begin() + 6, b.begin() + 14, 0); }, 0,
       kNone, LzmaBadHeader},
      {"flag of 2", 2, [](Bytes& b) { b[0] = 2; }, 0, kNone, LzmaDecodeFailed},
      {"bad properties", 2, [](Bytes& b) { b[1] = 225; }, 0, kNone, LzmaDecodeFailed},
      {"shorter than the header", 2, [](Bytes& b) { b.resize(13); }, 0, kNone, LzmaBadHeader},
      {"bad zlib header", 1, [](Bytes& b) { b[0] = 0x77; }, 0, ZlibDecodeFailed, kNone},
  };
  const Bytes content = testing::TextBytes(600000, 7);
  for (const Kind kind : {Kind::kZlib, Kind::kLzma}) {
    const Bytes base = Encode(kind, content);
    for (const Case& c : cases) {
      const int32_t wanted = kind == Kind::kZlib ? c.zlibCode : c.lzmaCode;
      if ((c.kindMask & (kind == Kind::kZlib ? 1 : 2)) == 0) continue;
      SCOPED_TRACE(std::string(kind == Kind::kZlib ? "zlib, " : "LZMA, ") + c.name);
      Stored stored{base};
      c.damage(stored.bytes);
      const uint32_t size = static_cast<uint32_t>(content.size() + c.sizeChange);
      const WholeResult whole = WholeDecode(kind, stored.bytes, size);
      ASSERT_EQ(whole.ok ? Success : whole.code, wanted) << "the whole decode";
      for (const uint32_t piece : {4096u, 100000u, size}) {
        auto decoder = NewDecoder(kind, stored, size);
        const StreamResult r = ReadInPieces(*decoder, size, piece);
        EXPECT_EQ(r.ok, whole.ok) << "pieces of " << piece;
        EXPECT_EQ(r.code, whole.ok ? Success : whole.code) << "pieces of " << piece;
        EXPECT_TRUE(std::equal(r.content.begin(), r.content.end(), content.begin())) << "pieces of " << piece;
        EXPECT_FALSE(decoder->SourceFailed());
        if (!r.ok) {
          // The failure stays, with its code, until the stream starts again.
          uint8_t byte = 0;
          SetLastErrorCode(Success);
          EXPECT_FALSE(decoder->Read(&byte, 1));
          EXPECT_EQ(GetLastErrorCode(), whole.code);
        }
      }
    }
  }
}

// Random mutations of valid streams: whatever the whole decode decides, the streamed one decides
// the same, with the same code.
TEST(StoredStreamDecoder, MutatedStreamsAgreeWithTheWholeDecode) {
  std::mt19937 rng(11);
  int failures = 0, successes = 0;
  for (const Kind kind : {Kind::kZlib, Kind::kLzma}) {
    for (const Bytes& content : {testing::TextBytes(20000, 8), support::CallHeavyCode(20000, 9)}) {
      const Bytes base = Encode(kind, content);
      for (int i = 0; i < 300; ++i) {
        Stored stored{base};
        const size_t protect = kind == Kind::kLzma && i % 2 == 0 ? LZMAFilter::kHeaderSize : 0;
        switch (rng() % 4) {
          case 0:
            for (int k = 1 + rng() % 3; k > 0; --k) {
              stored.bytes[protect + rng() % (stored.bytes.size() - protect)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            break;
          case 1:
            stored.bytes.resize(1 + rng() % stored.bytes.size());
            break;
          case 2:
            for (int k = 1 + rng() % 40; k > 0; --k) stored.bytes.push_back(static_cast<uint8_t>(rng()));
            break;
          default:
            break;
        }
        const uint32_t size = i % 5 == 0 ? 1 + rng() % 30000 : static_cast<uint32_t>(content.size());
        SCOPED_TRACE("mutation " + std::to_string(i) + ", content size " + std::to_string(size));
        const WholeResult whole = WholeDecode(kind, stored.bytes, size);
        (whole.ok ? successes : failures)++;
        auto decoder = NewDecoder(kind, stored, size);
        const StreamResult r = ReadInPieces(*decoder, size, 1 + rng() % 9000);
        ASSERT_EQ(r.ok, whole.ok);
        ASSERT_EQ(r.code, whole.ok ? Success : whole.code);
        if (whole.ok) {
          EXPECT_TRUE(r.content == whole.content);
        }
      }
    }
  }
  EXPECT_GT(successes, 0);
  EXPECT_GT(failures, 0);
}

// A read of stored bytes that fails fails the Read that needs them, with the reader's code.
TEST(StoredStreamDecoder, AFailedReadOfStoredBytesFailsWithItsCode) {
  const Bytes content = testing::RandomBytes(3u << 20, 12);  // incompressible: three input pieces
  for (const Kind kind : {Kind::kZlib, Kind::kLzma}) {
    SCOPED_TRACE(kind == Kind::kZlib ? "zlib" : "LZMA");
    Stored stored{Encode(kind, content)};
    stored.failAt = 2 * StoredStreamDecoder::kInputPiece - 1;
    const uint32_t size = static_cast<uint32_t>(content.size());
    auto decoder = NewDecoder(kind, stored, size);
    const StreamResult r = ReadInPieces(*decoder, size, 65536);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, BadBlockTag);
    EXPECT_TRUE(decoder->SourceFailed());
    EXPECT_GT(r.content.size(), StoredStreamDecoder::kInputPiece / 2);
    EXPECT_TRUE(std::equal(r.content.begin(), r.content.end(), content.begin()));
    // Once the stored bytes read again, the stream starts over and gets to the end.
    stored.failAt = UINT64_MAX;
    decoder->Restart();
    const StreamResult again = ReadInPieces(*decoder, size, 1u << 20);
    EXPECT_TRUE(again.ok) << again.code;
    EXPECT_TRUE(again.content == content);
  }
}

}  // namespace
}  // namespace kaz
