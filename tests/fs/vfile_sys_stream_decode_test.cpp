// Unsliced zlib, LZMA and AES files above the streamed-decode size, read through VFileSys with a
// data cache that cannot keep them: one stream decode per open file (for AES, the blocks a read
// needs) gives the file's bytes for reads in any order, and a damaged stored form fails the read
// that reaches the damage as the whole decode fails (for zlib, the first read: its stream is
// checked whole before a byte of it is delivered).
#include "filters/zlib_stream_decoder.h"
#include "foundation/log_capture.h"
#include "fs/vfile_sys_fixture.h"
#include "support/content.h"

namespace kaz {
namespace {

using namespace vfstest;


std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Words of a small vocabulary, which deflate codes in Huffman blocks.
std::vector<uint8_t> Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"pack ", "slice ", "stream ", "cache ", "the ", "of ", "read\n",
                                       "block ", "zlib ", "a ", "file ", "entry "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> b;
  while (b.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

// `stored`, the zlib stream of `content`, with one byte at or after `from` changed so that inflate
// gives wrong bytes without an error up to the last one: only the Adler-32 at the end finds it.
std::vector<uint8_t> SilentlyDamaged(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& content,
                                     size_t from) {
  const uint32_t n = static_cast<uint32_t>(content.size());
  std::vector<uint8_t> out(n - 1);
  for (size_t at = from; at + 4 < stored.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x10, 0x80}) {
      std::vector<uint8_t> damaged = stored;
      damaged[at] ^= flip;
      ZlibStreamDecoder decoder(static_cast<uint32_t>(damaged.size()), n,
                                [&](uint32_t offset, uint8_t* dest, uint32_t count) {
                                  std::memcpy(dest, damaged.data() + offset, count);
                                  return true;
                                });
      if (decoder.Read(out.data(), n - 1) && !std::equal(out.begin(), out.end(), content.begin())) {
        return damaged;
      }
    }
  }
  ADD_FAILURE() << "no byte after " << from << " changes the content silently";
  return stored;
}

// Whether any fetch of `fileIndex` decoded the whole file (the streamed path decodes none).
bool WholeDecodes(const CountingVFileSys& fs, uint32_t fileIndex) {
  return std::any_of(fs.calls.begin(), fs.calls.end(),
                     [&](const CountingVFileSys::Call& c) { return c.fileIndex == fileIndex; });
}

TEST_F(VFileSysTest, StreamedUnslicedFilesGiveTheirBytesInAnyOrder) {
  const StreamedDecodeSize streamed(1000);
  struct File {
    std::u16string path;
    std::vector<uint8_t> content;
  };
  const std::vector<File> contents = {
      {u"empty", {}},
      {u"one", {0xE8}},
      {u"five", {0xE8, 1, 2, 3, 0}},
      {u"page", Content(4096, 1)},
      {u"page and one", Content(4097, 2)},
      {u"history and one", Content((64u << 10) + 1, 3)},
      {u"random", Random((1u << 20) + 5000, 4)},
      {u"code", support::CallHeavyCode(300000, 5)},
  };
  {
    VFileSys& writer = CreatePack();
    for (const uint8_t filter : {kFilterZlib, kFilterLzma, kFilterAes}) {
      for (const File& f : contents) {
        AddFile(writer, u"\\" + std::u16string(1, u'0' + filter) + f.path, filter, 0, f.content);
      }
    }
    const FileEntry* code = writer.EngineForTesting().FindEntry(u"\\2code");
    ASSERT_NE(code, nullptr);
    Buffer stored;
    uint32_t contentSize = 0;
    ASSERT_TRUE(writer.ReadStoredData(u"\\2code", &stored, &contentSize));
    EXPECT_EQ(stored.Data()[0], 1) << "the LZMA encoder did not keep the converted pass";
  }
  UnmountAll();
  for (const uint32_t limit : {0u, 4096u + 123}) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (readOnly ? " read-only" : " writable"));
      cache_.SetLimit(limit);
      CountingVFileSys& fs = Mount(readOnly);
      std::mt19937 rng(limit + readOnly);
      for (const uint8_t filter : {kFilterZlib, kFilterLzma, kFilterAes}) {
        for (const File& f : contents) {
          const std::u16string path = u"\\" + std::u16string(1, u'0' + filter) + f.path;
          SCOPED_TRACE("filter " + std::to_string(filter) + " size " + std::to_string(f.content.size()));
          const uint32_t size = static_cast<uint32_t>(f.content.size());
          const uint32_t h = fs.OpenFile(path);
          ASSERT_NE(h, 0u);
          // Sequential runs in pieces of several sizes, each from the start again.
          for (const uint32_t piece : {1u, 1000u, 4096u, 65543u}) {
            if (piece == 1 && size > 70000) continue;
            ASSERT_EQ(fs.SeekFile(h, 0, kFromStart), 0);
            std::vector<uint8_t> got, buffer(piece);
            for (uint32_t read = 1; read != 0;) {
              ASSERT_TRUE(fs.ReadFile(h, buffer.data(), piece, &read)) << GetLastErrorCode();
              got.insert(got.end(), buffer.begin(), buffer.begin() + read);
            }
            ASSERT_TRUE(got == f.content) << "pieces of " << piece;
          }
          // Reads at random offsets, backwards and forwards.
          for (int step = 0; size != 0 && step < 12; ++step) {
            const uint32_t offset = rng() % size;
            const uint32_t count = 1 + rng() % 70000;
            const auto got = ReadAt(fs, h, offset, count);
            ASSERT_EQ(got.size(), std::min(count, size - offset));
            ASSERT_TRUE(std::equal(got.begin(), got.end(), f.content.begin() + offset))
                << "step " << step << " offset " << offset << " count " << count;
          }
          EXPECT_TRUE(fs.CloseFile(h));
          if (size > 1000 && size > limit) {  // neither small nor kept by the cache
            EXPECT_FALSE(WholeDecodes(fs, fs.EngineForTesting().FindEntry(path)->index))
                << "decoded whole instead of as a stream";
          }
        }
      }
      UnmountAll();
    }
  }
}

// Damaged stored forms of unsliced files: read in pieces through the stream decode, the read
// that reaches the damage fails with the code and log line of the whole decode; the reads before
// it give the file's bytes (a zlib stream is checked whole before its first byte is delivered, so
// its damage fails the first read; LZMA and AES carry no check sum to find a changed byte with).
TEST_F(VFileSysTest, StreamedDamageFailsAsTheWholeDecodeFails) {
  const std::vector<uint8_t> content = Content(300000, 9);
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  struct Case {
    const char* name;
    uint8_t filter;
    int64_t sizeChange;  // of the content size recorded
    std::function<void(std::vector<uint8_t>&)> damage;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"zlib truncated", kFilterZlib, 0, [](auto& b) { b.resize(b.size() * 2 / 3); }, ZlibDecodeFailed},
      {"zlib flipped byte", kFilterZlib, 0, [](auto& b) { b[b.size() / 2] ^= 0x10; }, ZlibDecodeFailed},
      {"zlib bad checksum", kFilterZlib, 0, [](auto& b) { b.back() ^= 1; }, ZlibDecodeFailed},
      {"zlib trailing garbage", kFilterZlib, 0, [](auto& b) { b.insert(b.end(), 50, 7); }, Success},
      {"zlib decodes long", kFilterZlib, -1, [](auto&) {}, ZlibDecodeFailed},
      {"zlib decodes short", kFilterZlib, 1, [](auto&) {}, ReadFailed},
      {"LZMA truncated", kFilterLzma, 0, [](auto& b) { b.resize(b.size() * 2 / 3); }, LzmaDecodeFailed},
      {"LZMA trailing garbage", kFilterLzma, 0, [](auto& b) { b.insert(b.end(), 50, 7); }, Success},
      {"LZMA decodes short", kFilterLzma, 1, [](auto&) {}, ReadFailed},
      {"LZMA announces more", kFilterLzma, -1, [](auto&) {}, LzmaSizeMismatch},
      {"LZMA bad flag", kFilterLzma, 0, [](auto& b) { b[0] = 7; }, LzmaDecodeFailed},
      {"AES a block shorter, still sound", kFilterAes, -16, [](auto& b) { b.erase(b.end() - 17, b.end() - 1); }, Success},
      {"AES one byte cut", kFilterAes, 0, [](auto& b) { b.pop_back(); }, EmptyInput},
      {"AES one byte more", kFilterAes, 0, [](auto& b) { b.push_back(0); }, EmptyInput},
      {"AES padding count 16", kFilterAes, 0, [](auto& b) { b.back() = 16; }, EmptyInput},
      {"AES decodes short", kFilterAes, 1, [](auto&) {}, ReadFailed},
      {"AES decodes long", kFilterAes, -1, [](auto&) {}, ReadFailed},
  };
  auto pathOf = [](size_t i) { return u"\\d" + std::u16string(1, static_cast<char16_t>(u'A' + i)); };
  {
    VFileSys& writer = CreatePack();
    for (size_t i = 0; i < cases.size(); ++i) {
      Held in(content);
      Buffer out;
      ASSERT_TRUE(mgr.GetFilter(cases[i].filter)->Encode(in.buffer, out));
      std::vector<uint8_t> stored(out.Data(), out.Data() + out.Size());
      cases[i].damage(stored);
      ASSERT_TRUE(writer.CreateFile(pathOf(i), false, cases[i].filter, 0));
      ASSERT_TRUE(writer.WriteStoredData(pathOf(i), Held(stored).buffer,
                                         static_cast<uint32_t>(content.size() + cases[i].sizeChange)));
    }
  }
  UnmountAll();
  cache_.SetLimit(0);
  VFileSys& fs = Mount(true);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const uint32_t size = static_cast<uint32_t>(content.size() + c.sizeChange);
    // The whole decode, as files below the streamed size are read.
    std::vector<std::u16string> wholeLines;
    bool wholeOk = false;
    int32_t wholeCode = Success;
    {
      test::LogCapture log;
      const uint32_t h = fs.OpenFile(pathOf(i));
      ASSERT_NE(h, 0u);
      SetLastErrorCode(Success);
      ReadAt(fs, h, 0, size, &wholeOk);
      wholeCode = wholeOk ? Success : GetLastErrorCode();
      EXPECT_TRUE(fs.CloseFile(h));
      wholeLines = log.Lines();
    }
    ASSERT_EQ(wholeCode, c.code);
    ASSERT_EQ(wholeLines.size(), wholeOk ? 0u : 1u);
    const StreamedDecodeSize streamed(1000);
    test::LogCapture log;
    const uint32_t h = fs.OpenFile(pathOf(i));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got, buffer(65536);
    bool ok = true;
    for (uint32_t read = 1; ok && read != 0;) {
      SetLastErrorCode(Success);
      ok = fs.ReadFile(h, buffer.data(), 65536, &read);
      got.insert(got.end(), buffer.begin(), buffer.begin() + read);
    }
    EXPECT_EQ(ok, wholeOk);
    EXPECT_EQ(ok ? Success : GetLastErrorCode(), wholeCode);
    EXPECT_TRUE(log.Lines() == wholeLines) << log.Lines().size() << " lines";
    ASSERT_LE(got.size(), content.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
    EXPECT_TRUE(fs.CloseFile(h));
  }
}

}  // namespace
}  // namespace kaz

namespace kaz {
namespace {

using namespace vfstest;

// One byte changed inside the zlib stream of an unsliced file, where inflate gives wrong bytes
// without an error (a stored block of incompressible bytes, a Huffman block of text): read in
// pieces through the stream decode, no read returns true with bytes that are not the file's.
// The stream is checked before its first byte is delivered, so the first read fails as the whole
// decode fails, and so does every later read, on any handle, at any offset.
TEST_F(VFileSysTest, StreamedZlibDeliversNoByteItsChecksumRefuses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    bool lastByte;  // the Adler-32 itself changed instead
  };
  const std::vector<Case> cases = {
      {"stored block", Random(300000, 21), false},
      {"Huffman block", Text(300000, 22), false},
      {"checksum", Text(300000, 23), true},
  };
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  auto pathOf = [](size_t i) { return u"\\z" + std::u16string(1, static_cast<char16_t>(u'A' + i)); };
  {
    VFileSys& writer = CreatePack();
    for (size_t i = 0; i < cases.size(); ++i) {
      Buffer out;
      ASSERT_TRUE(mgr.GetFilter(kFilterZlib)->Encode(Held(cases[i].content).buffer, out));
      std::vector<uint8_t> stored(out.Data(), out.Data() + out.Size());
      if (cases[i].lastByte) {
        stored.back() ^= 1;
      } else {
        stored = SilentlyDamaged(stored, cases[i].content, stored.size() / 2);
      }
      ASSERT_TRUE(writer.CreateFile(pathOf(i), false, kFilterZlib, 0));
      ASSERT_TRUE(writer.WriteStoredData(pathOf(i), Held(stored).buffer,
                                         static_cast<uint32_t>(cases[i].content.size())));
    }
  }
  UnmountAll();
  const StreamedDecodeSize streamed(1000);
  for (const uint32_t limit : {0u, 4096u + 123}) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (readOnly ? " read-only" : " writable"));
      cache_.SetLimit(limit);
      VFileSys& fs = Mount(readOnly);
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        const uint32_t h = fs.OpenFile(pathOf(i));
        ASSERT_NE(h, 0u);
        std::vector<uint8_t> buffer(16384);
        uint32_t position = 0;
        int failed = 0;
        for (int n = 0; n < 20; ++n) {
          uint32_t read = 0xDEAD;
          SetLastErrorCode(Success);
          const bool ok = fs.ReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &read);
          if (ok) {
            ASSERT_LE(static_cast<size_t>(position) + read, c.content.size());
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + read, c.content.begin() + position))
                << "read " << n << " returns true with wrong bytes at " << position;
            if (read == 0) break;
          } else {
            EXPECT_EQ(GetLastErrorCode(), ZlibDecodeFailed) << "read " << n;
            EXPECT_EQ(read, 0u);
            ++failed;
          }
          position += read;
        }
        EXPECT_EQ(position, 0u) << "bytes delivered before the damage was reported";
        EXPECT_EQ(failed, 20);
        // Another handle, at an offset past the damage and at the start.
        const uint32_t h2 = fs.OpenFile(pathOf(i));
        for (const uint32_t offset : {250000u, 0u}) {
          bool ok = true;
          SetLastErrorCode(Success);
          EXPECT_TRUE(ReadAt(fs, h2, offset, 1000, &ok).empty());
          EXPECT_FALSE(ok);
          EXPECT_EQ(GetLastErrorCode(), ZlibDecodeFailed);
        }
        EXPECT_EQ(log.Lines().size(), 22u) << "one line per failed read";
        EXPECT_TRUE(fs.CloseFile(h));
        EXPECT_TRUE(fs.CloseFile(h2));
      }
      UnmountAll();
    }
  }
}

}  // namespace
}  // namespace kaz
