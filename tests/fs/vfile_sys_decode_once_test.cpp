// Reads that the data cache keeps little or nothing of (a limit of 0, a tiny cache, a pack open
// for writing): a sequential read in small pieces decodes each slice, or an unsliced file, once,
// for every slice size, and reads the pack about once.
#include <atomic>
#include <functional>
#include <thread>

#include "fs/vfile_sys_fixture.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"

namespace kaz {
namespace {

using namespace vfstest;

// Adds up the bytes read from the pack file.
class ReadCountingIO : public support::IOWrapper {
 public:
  ReadCountingIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<uint64_t> total)
      : IOWrapper(std::move(target)), total_(std::move(total)) {}
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = IOWrapper::ReadFile(h, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = IOWrapper::ReadFileAt(h, offset, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }

 private:
  std::shared_ptr<uint64_t> total_;
};

// Adds up the bytes read from the pack file, from any thread.
class AtomicReadCountingIO : public support::IOWrapper {
 public:
  AtomicReadCountingIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<std::atomic<uint64_t>> total)
      : IOWrapper(std::move(target)), total_(std::move(total)) {}
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = IOWrapper::ReadFile(h, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }
  // Positioned reads go to the target's own, which reads on several threads at once.
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = target().ReadFileAt(h, offset, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> total_;
};

class DecodeOnceTest : public VFileSysTest {
 protected:
  // Loads the pack as Mount does, with every byte read from it added to *total.
  CountingVFileSys& MountCounting(bool readOnly, std::shared_ptr<uint64_t> total) {
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory([total] {
      return std::make_unique<ReadCountingIO>(std::make_unique<WindowsIO>(), total);
    });
    uint32_t count = 0;
    const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), readOnly, &count);
    EXPECT_NE(id, 0u) << GetLastErrorCode();
    if (readOnly && id != 0) cache_.AddFileSystem(id, count);
    mounted_.push_back({std::move(fs), id, readOnly});
    return *mounted_.back().fs;
  }
  CountingVFileSys& MountCounting(bool readOnly, std::shared_ptr<std::atomic<uint64_t>> total) {
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory([total] {
      return std::make_unique<AtomicReadCountingIO>(std::make_unique<WindowsIO>(), total);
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
    auto total = std::make_shared<uint64_t>(0);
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
      EXPECT_LE(*total, passes * (storedSize + storedSize / 16) + 65536) << "bytes read from the pack";
    } else {
      EXPECT_EQ(SliceNotDecodedOnce(fs.calls, c.slice != 0 ? c.slice : c.size, c.size), "");
      EXPECT_LE(*total, 2ull * storedSize + 65536) << "bytes read from the pack";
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
    EXPECT_TRUE(ReadInPieces(fs, u"\\f", 4096) == content);
    EXPECT_TRUE(passesWere(1));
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

}  // namespace
}  // namespace kaz
