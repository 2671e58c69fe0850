// Reads that the data cache keeps little or nothing of (a limit of 0, a tiny cache, a pack open
// for writing): a sequential read in small pieces decodes each slice, or an unsliced file, once,
// for every slice size, and reads the pack about once.
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "fs/vfile_sys_fixture.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"

namespace kaz {
namespace {

using namespace vfstest;

class DecodeOnceTest : public VFileSysTest {
 protected:
  // Loads the pack as Mount does, with every byte read from it added to *total.
  CountingVFileSys& MountCounting(bool readOnly, std::shared_ptr<std::atomic<uint64_t>> total) {
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory([total] {
      return std::make_unique<support::ReadCountingIO>(std::make_unique<WindowsIO>(), total);
    });
    uint32_t count = 0;
    const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), readOnly, &count);
    EXPECT_NE(id, 0u) << GetLastErrorCode();
    if (readOnly && id != 0) cache_.AddFileSystem(id, count);
    mounted_.push_back({std::move(fs), id, readOnly});
    return *mounted_.back().fs;
  }

  // A new pack holding `content` as "\f".
  void WritePack(const std::u16string& name, uint8_t filter, uint32_t slice,
                 const std::vector<uint8_t>& content) {
    pack_ = dir_ / name;
    AddFile(CreatePack(), u"\\f", filter, slice, content);
    UnmountAll();
  }
};

// The first slice (of `unit` bytes) that the successful fetches in `calls` did not decode exactly
// once, as text; empty when every slice of the file was decoded once.
std::string SliceNotDecodedOnce(const std::vector<CountingVFileSys::Call>& calls, uint32_t unit,
                                uint32_t size) {
  std::vector<uint32_t> decodes((size + unit - 1) / unit);
  for (const auto& c : calls) {
    if (!c.ok) continue;
    const uint64_t end = static_cast<uint64_t>(c.dataStart) + c.size;
    for (uint64_t i = c.dataStart / unit; i < decodes.size() && i * unit < end; ++i) ++decodes[i];
  }
  for (size_t i = 0; i < decodes.size(); ++i) {
    if (decodes[i] != 1) {
      return "slice " + std::to_string(i) + " decoded " + std::to_string(decodes[i]) + " times";
    }
  }
  return "";
}

TEST_F(DecodeOnceTest, SequentialReadsInSmallPiecesDecodeEachSliceOnce) {
  struct Case {
    const char* name;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
    uint32_t cacheLimit;
    bool readOnly;
    uint32_t piece;  // bytes per ReadFile
    // Above this many bytes, unsliced zlib and LZMA files are read as a stream (0: the default).
    uint32_t streamedAbove = 0;
  } cases[] = {
      {"slice 1, zlib, cache 0", kFilterZlib, 1, 6000, 0, true, 100},
      {"slice 1, AES, writable, a byte at a time", kFilterAes, 1, 5000, 0, false, 1},
      {"slice 1000, LZMA, cache 4 KiB", kFilterLzma, 1000, 30000, 4096, true, 333},
      {"slice 5000, zlib, writable", kFilterZlib, 5000, 50000, 0, false, 700},
      {"slice 5000, zlib, cache 50 MiB", kFilterZlib, 5000, 50000, 52428800, true, 700},
      {"slice 64 KiB, LZMA, cache 0", kFilterLzma, 65536, 300000, 0, true, 4096},
      {"unsliced LZMA, cache 4 KiB", kFilterLzma, 0, 123000, 4096, true, 1000},
      {"unsliced zlib, writable", kFilterZlib, 0, 100000, 0, false, 512},
      {"unsliced AES, cache 0", kFilterAes, 0, 70000, 0, true, 3000},
      // A delivery too large for the cache to store (at least 10 MiB and a third of the limit).
      {"unsliced zlib of 12 MiB, cache 24 MiB", kFilterZlib, 0, 12u << 20, 24u << 20, true, 1u << 20},
      // Read as a stream: no whole decode, each stored byte read about once.
      {"streamed zlib of 3 MiB, cache 0", kFilterZlib, 0, 3u << 20, 0, true, 4000, 1000},
      {"streamed LZMA of 2 MiB, writable", kFilterLzma, 0, 2u << 20, 0, false, 65536, 1000},
      {"streamed zlib, cache 4 KiB", kFilterZlib, 0, 1u << 20, 4096, true, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto content = Content(c.size, c.slice + c.size);
    WritePack(u"p" + std::u16string(1, static_cast<char16_t>(u'a' + (&c - cases))) + u".kaz",
              c.filter, c.slice, content);
    if (HasFatalFailure()) return;
    cache_.SetLimit(c.cacheLimit);
    const StreamedDecodeSize streamed(c.streamedAbove);
    auto total = std::make_shared<std::atomic<uint64_t>>(0);
    CountingVFileSys& fs = MountCounting(c.readOnly, total);
    const uint32_t storedSize = fs.EngineForTesting().FindEntry(u"\\f")->storedSize;
    const uint32_t h = fs.OpenFile(u"\\f");
    ASSERT_NE(h, 0u);
    *total = 0;
    std::vector<uint8_t> got;
    std::vector<uint8_t> piece(c.piece);
    for (uint32_t read = 1; read != 0;) {
      ASSERT_TRUE(fs.ReadFile(h, piece.data(), c.piece, &read)) << GetLastErrorCode();
      got.insert(got.end(), piece.begin(), piece.begin() + read);
    }
    EXPECT_TRUE(got == content);
    if (c.streamedAbove != 0) {
      EXPECT_TRUE(fs.calls.empty()) << fs.calls.size() << " whole decodes";
      // A zlib stream is also read once through to its Adler-32 before its first byte is delivered.
      const uint64_t passes = c.filter == kFilterZlib ? 2 : 1;
      EXPECT_LE(total->load(), passes * (storedSize + storedSize / 16) + 65536) << "bytes read from the pack";
    } else {
      EXPECT_EQ(SliceNotDecodedOnce(fs.calls, c.slice != 0 ? c.slice : c.size, c.size), "");
      EXPECT_LE(total->load(), 2ull * storedSize + 65536) << "bytes read from the pack";
    }
    EXPECT_TRUE(fs.CloseFile(h));
    UnmountAll();
  }
}

// Whatever is kept between fetches, every read gives the file's bytes: reads at random offsets,
// backwards and forwards, through two handles of different files in turn, for slice sizes that
// do and do not divide a page.
TEST_F(DecodeOnceTest, InterleavedRandomReadsGiveTheFilesBytes) {
  struct File {
    std::u16string path;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
  };
  const File files[] = {{u"\\one", kFilterZlib, 1, 9000},      {u"\\small", kFilterAes, 3000, 40000},
                        {u"\\odd", kFilterLzma, 5000, 61234},  {u"\\whole", kFilterZlib, 0, 50000},
                        {u"\\page", kFilterAes, 4096, 33333}};
  pack_ = dir_ / u"mixed.kaz";
  {
    CountingVFileSys& writer = CreatePack();
    for (size_t i = 0; i < std::size(files); ++i) {
      AddFile(writer, files[i].path, files[i].filter, files[i].slice,
              Content(files[i].size, static_cast<uint32_t>(40 + i)));
    }
  }
  UnmountAll();
  for (const uint32_t limit : {0u, 4096u + 123, 52428800u}) {
    for (const bool readOnly : {true, false}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + (readOnly ? " read-only" : " writable"));
      cache_.SetLimit(limit);
      VFileSys& fs = Mount(readOnly);
      std::mt19937 rng(limit + readOnly);
      for (int round = 0; round < 60; ++round) {
        const size_t a = rng() % std::size(files), b = rng() % std::size(files);
        const uint32_t ha = fs.OpenFile(files[a].path), hb = fs.OpenFile(files[b].path);
        ASSERT_NE(ha, 0u);
        ASSERT_NE(hb, 0u);
        for (int step = 0; step < 6; ++step) {
          const size_t i = step % 2 == 0 ? a : b;
          const uint32_t h = step % 2 == 0 ? ha : hb;
          const auto source = Content(files[i].size, static_cast<uint32_t>(40 + i));
          const uint32_t offset = rng() % files[i].size;
          const uint32_t count = 1 + rng() % 9000;
          const auto got = ReadAt(fs, h, offset, count);
          ASSERT_EQ(got.size(), std::min(count, files[i].size - offset)) << round << " " << step;
          ASSERT_TRUE(std::equal(got.begin(), got.end(), source.begin() + offset))
              << round << " " << step << " offset " << offset << " count " << count;
        }
        EXPECT_TRUE(fs.CloseFile(ha));
        EXPECT_TRUE(fs.CloseFile(hb));
      }
      UnmountAll();
    }
  }
}

// Reads the whole file open as `h` in pieces of `piece` bytes.
std::vector<uint8_t> ReadInPieces(VFileSys& fs, uint32_t h, uint32_t piece) {
  EXPECT_NE(h, 0u);
  std::vector<uint8_t> got, buffer(piece);
  for (uint32_t read = 1; h != 0 && read != 0;) {
    if (!fs.ReadFile(h, buffer.data(), piece, &read)) {
      ADD_FAILURE() << "code " << GetLastErrorCode();
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + read);
  }
  return got;
}
std::vector<uint8_t> ReadInPieces(VFileSys& fs, const std::u16string& path, uint32_t piece) {
  const uint32_t h = fs.OpenFile(path);
  std::vector<uint8_t> got = ReadInPieces(fs, h, piece);
  EXPECT_TRUE(fs.CloseFile(h));
  return got;
}

// The zlib stream of an unsliced file read as a stream is checked once per mount (counted in
// passes over its stored bytes): later handles, seeks back and re-reads do not check it again,
// reads on several threads at once make one check between them, and a change of the pack
// forgets the check.
TEST_F(DecodeOnceTest, StreamCheckIsMadeOncePerEntry) {
  const auto content = Content(400000, 77);
  WritePack(u"check.kaz", kFilterZlib, 0, content);
  cache_.SetLimit(0);
  const StreamedDecodeSize streamed(1000);
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t storedSize = 0;
  // Whether the bytes read since the last call make `passes` passes over the stored bytes.
  auto passesWere = [&](uint64_t passes) {
    const uint64_t read = total->exchange(0);
    return read >= passes * storedSize && read <= passes * (storedSize + storedSize / 16) + 65536
               ? ::testing::AssertionSuccess()
               : ::testing::AssertionFailure() << read << " bytes read, " << storedSize << " stored";
  };
  {
    CountingVFileSys& fs = MountCounting(true, total);
    storedSize = fs.EngineForTesting().FindEntry(u"\\f")->storedSize;
    *total = 0;
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 4000) == content);
    EXPECT_TRUE(passesWere(2)) << "the first read: the check and the stream";
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 65536) == content);
    EXPECT_TRUE(passesWere(1)) << "a second handle";
    const uint32_t h = fs.OpenFile(u"\\f");
    for (int round = 0; round < 2; ++round) {
      const auto got = ReadAt(fs, h, 0, static_cast<uint32_t>(content.size()));
      EXPECT_TRUE(got == content);
    }
    EXPECT_TRUE(passesWere(2)) << "a read and a re-read from the start";
    // Every offset, backwards: each read starts the stream again; none checks it again.
    for (uint32_t offset = static_cast<uint32_t>(content.size()) - 1;; offset -= 39999) {
      const auto got = ReadAt(fs, h, offset, 5000);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + offset)) << offset;
      ASSERT_EQ(got.size(), std::min<size_t>(5000, content.size() - offset));
      if (offset < 39999) break;
    }
    EXPECT_TRUE(fs.CloseFile(h));
    total->exchange(0);
    // The next handle goes on with the stream the last read left, near the start (whose input
    // holds all the stored bytes already): neither a check nor another pass.
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 4096) == content);
    EXPECT_TRUE(passesWere(0));
    UnmountAll();
  }
  {
    // Threads on handles of their own (opened and closed one after the other, as the root does
    // it), the first read of the file on each.
    CountingVFileSys& fs = MountCounting(true, total);
    *total = 0;
    constexpr int kThreads = 4;
    std::vector<std::vector<uint8_t>> got(kThreads);
    std::vector<uint32_t> handles;
    for (int t = 0; t < kThreads; ++t) handles.push_back(fs.OpenFile(u"\\f"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { got[t] = ReadInPieces(fs, handles[t], 3000 + 1000 * t); });
    }
    for (std::thread& t : threads) t.join();
    for (const uint32_t h : handles) EXPECT_TRUE(fs.CloseFile(h));
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == content) << t;
    EXPECT_TRUE(passesWere(kThreads + 1)) << "one check between the threads";
    UnmountAll();
  }
  // What changes the pack forgets the check: the next read makes it again.
  struct Change {
    const char* name;
    std::function<void(VFileSys&)> apply;
    uint64_t passes;  // of the read after it
  } changes[] = {
      {"nothing", [](VFileSys&) {}, 1},
      {"another file written", [](VFileSys& fs) { AddFile(fs, u"\\g", 0, 0, {1, 2, 3}); }, 2},
      {"another file deleted",
       [](VFileSys& fs) {
         AddFile(fs, u"\\h", kFilterZlib, 0, {4, 5});
         EXPECT_TRUE(fs.DeleteFile(u"\\h"));
       },
       2},
      {"re-keyed",
       [](VFileSys& fs) {
         static const uint8_t kNew[] = "another key";
         EXPECT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
       },
       2},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    WritePack(u"change" + std::u16string(1, static_cast<char16_t>(u'a' + (&change - changes))) + u".kaz",
              kFilterZlib, 0, content);
    CountingVFileSys& fs = MountCounting(false, total);
    storedSize = fs.EngineForTesting().FindEntry(u"\\f")->storedSize;
    *total = 0;
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 8192) == content);
    EXPECT_TRUE(passesWere(2));
    change.apply(fs);
    total->exchange(0);
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 8192) == content);
    EXPECT_TRUE(passesWere(change.passes));
    UnmountAll();
  }
}

// Opens the file, reads `count` bytes at `offset` and closes it again, as the preload worker
// reads each of its steps.
std::vector<uint8_t> ReadAlone(VFileSys& fs, const std::u16string& path, uint32_t offset, uint32_t count) {
  const uint32_t h = fs.OpenFile(path);
  EXPECT_NE(h, 0u) << GetLastErrorCode();
  if (h == 0) return {};
  std::vector<uint8_t> got = ReadAt(fs, h, offset, count);
  EXPECT_TRUE(fs.CloseFile(h));
  return got;
}

// A large unsliced file read piece by piece, each piece through a handle of its own: the stream
// decode a closed handle leaves goes on for the next piece, so the pack is read about once in
// all (once more for the zlib check), not once per piece. A piece before the stream's position
// starts a stream of its own; two readers of the file at different places each go on with
// theirs.
TEST_F(DecodeOnceTest, PieceByPieceOpensGoOnWithOneStream) {
  constexpr uint32_t kPieces = 64;
  std::vector<uint32_t> forward(kPieces);
  for (uint32_t i = 0; i < kPieces; ++i) forward[i] = i;
  // Three quarters, a piece before the bytes the stream keeps, the rest.
  std::vector<uint32_t> backOnce(forward.begin(), forward.begin() + 3 * kPieces / 4);
  backOnce.push_back(2);
  backOnce.insert(backOnce.end(), forward.begin() + 3 * kPieces / 4, forward.end());
  // One reader half-way through, then a second from the start, in turn with the first.
  std::vector<uint32_t> twoReaders(forward.begin(), forward.begin() + kPieces / 2);
  for (uint32_t i = 0; i < kPieces / 2; ++i) {
    twoReaders.push_back(i);
    twoReaders.push_back(kPieces / 2 + i);
  }
  struct Case {
    const char* name;
    uint8_t filter;
    uint32_t piece;
    bool readOnly;
    uint32_t cacheLimit;
    const std::vector<uint32_t>& order;
    uint64_t streamPasses;  // over the stored bytes, besides the zlib check
  } cases[] = {
      {"zlib, pages, read-only", kFilterZlib, 4096, true, 0, forward, 1},
      {"LZMA, pieces off page boundaries, writable", kFilterLzma, 5000, false, 0, forward, 1},
      {"zlib, cache 4 KiB, pieces off page boundaries", kFilterZlib, 3001, true, 4096, forward, 1},
      {"zlib, one piece back", kFilterZlib, 4096, true, 0, backOnce, 2},
      {"LZMA, one piece back", kFilterLzma, 4096, false, 0, backOnce, 2},
      {"zlib, two readers", kFilterZlib, 4096, true, 0, twoReaders, 2},
  };
  const StreamedDecodeSize streamed(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t size = kPieces * c.piece - 100;  // the last piece is shorter
    const auto content = Content(size, c.piece);
    WritePack(u"pieces" + std::u16string(1, static_cast<char16_t>(u'a' + (&c - cases))) + u".kaz", c.filter,
              0, content);
    if (HasFatalFailure()) return;
    cache_.SetLimit(c.cacheLimit);
    auto total = std::make_shared<std::atomic<uint64_t>>(0);
    CountingVFileSys& fs = MountCounting(c.readOnly, total);
    const uint64_t storedSize = fs.EngineForTesting().FindEntry(u"\\f")->storedSize;
    *total = 0;
    for (const uint32_t i : c.order) {
      const uint32_t offset = i * c.piece;
      const auto got = ReadAlone(fs, u"\\f", offset, c.piece);
      ASSERT_EQ(got.size(), std::min(c.piece, size - offset)) << "piece " << i;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + offset)) << "piece " << i;
    }
    EXPECT_TRUE(fs.calls.empty()) << fs.calls.size() << " whole decodes";
    const uint64_t passes = c.streamPasses + (c.filter == kFilterZlib ? 1 : 0);
    EXPECT_LE(total->load(), passes * (storedSize + storedSize / 16) + 65536)
        << "bytes read from the pack, " << storedSize << " stored";
    UnmountAll();
  }
}

// Between two pieces read through handles of their own, a change of the pack: the pieces after
// it give the file's bytes as they are stored then, never those of the stream left before it,
// even where the new entry has the old index and sizes.
TEST_F(DecodeOnceTest, PiecesAfterAChangeAreNeverServedFromAStreamLeftBefore) {
  constexpr uint32_t kPiece = 4096;
  constexpr uint32_t kSize = 48 * kPiece;
  // Random bytes, which zlib stores as they are: other bytes of the same size store to the same
  // size.
  auto randomBytes = [](uint32_t seed) {
    std::vector<uint8_t> out(kSize);
    std::mt19937 rng(seed);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
  };
  const auto before = randomBytes(1);
  const auto after = randomBytes(2);
  struct Change {
    const char* name;
    std::function<void(VFileSys&)> apply;
    bool rewritten;  // the file holds `after` from then on
    // The new entry has the old one's index and sizes: by those alone, the stream left before
    // the change would pass for one of the new file.
    bool sameSizes = false;
  } changes[] = {
      {"discarded and created again",
       [&](VFileSys& fs) {
         ASSERT_TRUE(fs.DiscardCreated(u"\\f"));
         AddFile(fs, u"\\f", kFilterZlib, 0, after);
       },
       true, true},
      {"deleted and written anew",
       [&](VFileSys& fs) {
         EXPECT_TRUE(fs.DeleteFile(u"\\f"));
         AddFile(fs, u"\\f", kFilterZlib, 0, after);
       },
       true},
      {"replaced as the root replaces a file",
       [&](VFileSys& fs) {
         VFileSysBase::SetAsideFile aside;
         ASSERT_TRUE(fs.SetAside(u"\\f", &aside));
         AddFile(fs, u"\\f", kFilterZlib, 0, after);
         fs.ReleaseSetAside(&aside);
       },
       true},
      {"set aside and restored",
       [](VFileSys& fs) {
         VFileSysBase::SetAsideFile aside;
         ASSERT_TRUE(fs.SetAside(u"\\f", &aside));
         ASSERT_TRUE(fs.RestoreSetAside(&aside));
       },
       false},
      {"another file written", [](VFileSys& fs) { AddFile(fs, u"\\g", kFilterLzma, 0, {1, 2, 3}); }, false},
      {"re-keyed",
       [](VFileSys& fs) {
         static const uint8_t kNew[] = "another key";
         EXPECT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
       },
       false},
  };
  const StreamedDecodeSize streamed(1000);
  cache_.SetLimit(0);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    pack_ = dir_ / (u"change" + std::u16string(1, static_cast<char16_t>(u'a' + (&change - changes))) + u".kaz");
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\f", kFilterZlib, 0, before);
    if (HasFatalFailure()) return;
    const FileEntry old = *fs.EngineForTesting().FindEntry(u"\\f");
    for (uint32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(ReadAlone(fs, u"\\f", i * kPiece, kPiece) ==
                  std::vector<uint8_t>(before.begin() + i * kPiece, before.begin() + (i + 1) * kPiece))
          << "piece " << i;
    }
    change.apply(fs);
    if (HasFatalFailure()) return;
    if (change.sameSizes) {
      const FileEntry now = *fs.EngineForTesting().FindEntry(u"\\f");
      EXPECT_EQ(now.index, old.index);
      EXPECT_EQ(now.storedSize, old.storedSize);
      EXPECT_EQ(now.contentSize, old.contentSize);
    }
    const auto& expected = change.rewritten ? after : before;
    for (uint32_t i = 10; i < kSize / kPiece; ++i) {
      ASSERT_TRUE(ReadAlone(fs, u"\\f", i * kPiece, kPiece) ==
                  std::vector<uint8_t>(expected.begin() + i * kPiece, expected.begin() + (i + 1) * kPiece))
          << "piece " << i;
    }
    UnmountAll();
  }
}

// Pieces of one file read on several threads at once, each through a handle of its own (opened
// and closed one at a time, under a lock as the root's, read at once): every stream left by a
// closed handle is taken by one reader only, and every piece is right.
TEST_F(DecodeOnceTest, PieceByPieceOpensOnSeveralThreadsGiveTheFilesBytes) {
  constexpr uint32_t kPiece = 4096;
  constexpr uint32_t kPieces = 64;
  constexpr uint32_t kThreads = 4;
  for (const uint8_t filter : {kFilterZlib, kFilterLzma}) {
    SCOPED_TRACE(static_cast<int>(filter));
    const auto content = Content(kPieces * kPiece, 5 + filter);
    WritePack(u"threads" + std::u16string(1, static_cast<char16_t>(u'0' + filter)) + u".kaz", filter, 0,
              content);
    if (HasFatalFailure()) return;
    cache_.SetLimit(0);
    const StreamedDecodeSize streamed(1000);
    VFileSys& fs = Mount(true);
    std::vector<std::thread> threads;
    std::mutex handles;  // the handle numbers are handed out under the root's lock
    std::atomic<uint32_t> wrong{0};
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Thread t reads pieces t, t + kThreads, ...: each one's streams serve every thread.
        for (uint32_t i = t; i < kPieces; i += kThreads) {
          uint32_t h = 0;
          {
            std::lock_guard<std::mutex> hold(handles);
            h = fs.OpenFile(u"\\f");
          }
          std::vector<uint8_t> got(kPiece);
          uint32_t read = 0;
          const bool ok = h != 0 && fs.SeekFile(h, static_cast<int32_t>(i * kPiece), kFromStart) >= 0 &&
                          fs.ReadFile(h, got.data(), kPiece, &read) && read == kPiece &&
                          std::equal(got.begin(), got.end(), content.begin() + i * kPiece);
          if (h != 0) {
            std::lock_guard<std::mutex> hold(handles);
            fs.CloseFile(h);
          }
          if (!ok) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    UnmountAll();
  }
}

}  // namespace
}  // namespace kaz
