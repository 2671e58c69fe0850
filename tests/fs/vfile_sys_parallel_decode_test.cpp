// Reads of sliced zlib and LZMA files whose slices are decoded several at once on the decoding
// threads and ahead of sequential runs: the bytes are the file's across every slice border, each
// slice is decoded once, and a bad slice or a failed read in the middle of a batch gives the
// result, code and log lines of a read on one thread.
#include <atomic>
#include <map>
#include <thread>

#include "filters/zlib_filter.h"
#include "foundation/log_capture.h"
#include "fs/vfile_sys_fixture.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace vfstest;

// How many times each slice of a file of `size` bytes was delivered by the successful fetches in
// `calls`, and the most slices one fetch asked for.
struct SliceUse {
  std::vector<uint32_t> decodes;
  uint32_t widest = 0;
};
SliceUse UseOf(const std::vector<CountingVFileSys::Call>& calls, uint32_t slice, uint32_t size) {
  SliceUse use;
  use.decodes.assign((size + slice - 1) / slice, 0);
  for (const auto& c : calls) {
    // What was asked for, delivered or not.
    const uint64_t asked = (static_cast<uint64_t>(c.start) + std::max(c.length, 1u) - 1) / slice + 1 - c.start / slice;
    use.widest = std::max(use.widest, static_cast<uint32_t>(asked));
    if (!c.ok || c.size == 0) continue;
    const uint64_t end = static_cast<uint64_t>(c.dataStart) + c.size;
    for (uint64_t i = c.dataStart / slice; i < use.decodes.size() && i * slice < end; ++i) ++use.decodes[i];
  }
  return use;
}

// Reads the handle's file from its position to its end in pieces of `piece` bytes.
struct Outcome {
  std::vector<uint8_t> bytes;
  bool ok = true;
  int32_t code = 0;
  std::vector<std::u16string> lines;
  bool operator==(const Outcome& o) const {
    return bytes == o.bytes && ok == o.ok && code == o.code && lines == o.lines;
  }
};
Outcome ReadToEnd(VFileSys& fs, uint32_t handle, uint32_t piece) {
  Outcome out;
  test::LogCapture log;
  SetLastErrorCode(0);
  std::vector<uint8_t> buf(piece);
  for (uint32_t got = 1; got != 0;) {
    got = 0;
    if (!fs.ReadFile(handle, buf.data(), piece, &got)) {
      out.ok = false;
      out.code = GetLastErrorCode();
      out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + got);
      break;
    }
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + got);
  }
  out.lines = log.Lines();
  return out;
}

class ParallelDecodeTest : public VFileSysTest {
 protected:
  // A new pack holding `content` as "\f", unmounted.
  void WritePack(const std::u16string& name, uint8_t filter, uint32_t slice,
                 const std::vector<uint8_t>& content) {
    pack_ = dir_ / name;
    AddFile(CreatePack(), u"\\f", filter, slice, content);
    UnmountAll();
  }
};

TEST_F(ParallelDecodeTest, SequentialReadsDeliverTheFileAndDecodeEachSliceOnce) {
  struct Case {
    const char* name;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
    uint32_t piece;
    uint32_t cacheLimit;
    bool readOnly;
  } cases[] = {
      {"zlib 64 KiB, pieces of 64 KiB", kFilterZlib, 65536, (3u << 20) + 12345, 65536, 52428800, true},
      {"zlib 64 KiB, pieces of 1 MiB, cache 0", kFilterZlib, 65536, (3u << 20) + 1, 1u << 20, 0, true},
      {"zlib 64 KiB, whole, writable", kFilterZlib, 65536, 40 * 65536, 40 * 65536, 0, false},
      {"LZMA 64 KiB, pieces crossing borders", kFilterLzma, 65536, (1u << 20) + 5, 100000, 52428800, true},
      {"zlib 4 KiB slices, small pieces", kFilterZlib, 4096, 600000, 10000, 52428800, true},
      // Slices that are not whole pages are read ahead of nothing: each read decodes its own.
      {"zlib slices of 100000 bytes, cache 4 KiB", kFilterZlib, 100000, 2500000, 65536, 4096, true},
      // Larger than the cache's largest stored delivery: what the cache does not keep is kept
      // by the file's stretch.
      {"zlib 64 KiB, whole 12 MiB, cache 24 MiB", kFilterZlib, 65536, 12u << 20, 12u << 20, 24u << 20, true},
      // Slices larger than the read-ahead: one per decoding thread.
      {"zlib 4 MiB slices, whole", kFilterZlib, 4u << 20, (12u << 20) + 5, (12u << 20) + 5, 52428800, true},
  };
  for (const auto& c : cases) {
    const auto content = Content(c.size, c.slice + c.size);
    WritePack(u"p" + std::u16string(1, static_cast<char16_t>(u'a' + (&c - cases))) + u".kaz", c.filter,
              c.slice, content);
    if (HasFatalFailure()) return;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      support::ScopedEnvironment env("KAZ_DECODE_THREADS", threads);
      cache_.SetLimit(0);  // nothing left of the other run
      cache_.SetLimit(c.cacheLimit);
      CountingVFileSys& fs = Mount(c.readOnly);
      const uint32_t h = fs.OpenFile(u"\\f");
      ASSERT_NE(h, 0u);
      const Outcome got = ReadToEnd(fs, h, c.piece);
      EXPECT_TRUE(got.ok) << got.code;
      EXPECT_TRUE(got.bytes == content);
      const SliceUse use = UseOf(fs.calls, c.slice, c.size);
      for (size_t i = 0; i < use.decodes.size(); ++i) {
        ASSERT_EQ(use.decodes[i], 1u) << "slice " << i;
      }
      if (std::string(threads) == "1" || c.slice % kPage != 0) {
        // One slice per fetch, or two where a page of the cache straddles a border.
        EXPECT_LE(use.widest, 2u);
      } else {
        EXPECT_GE(use.widest, 3u) << "no fetch decoded several slices";
      }
      // The same bytes again: from the cache or decoded again, never other ones.
      EXPECT_EQ(fs.SeekFile(h, 0, kFromStart), 0);
      EXPECT_TRUE(ReadToEnd(fs, h, c.piece).bytes == content);
      EXPECT_TRUE(fs.CloseFile(h));
      UnmountAll();
    }
  }
}

TEST_F(ParallelDecodeTest, ReadAheadFollowsSequentialRunsOnly) {
  support::ScopedEnvironment env("KAZ_DECODE_THREADS", "4");
  const uint32_t s = 65536;
  const auto content = Content(200 * s, 7);
  WritePack(u"ahead.kaz", kFilterZlib, s, content);
  CountingVFileSys& fs = Mount(true);
  // The first read of a handle decodes its own slices only, several at once: a handle opened
  // for one read (as the preload worker opens one for each step) decodes nothing it drops.
  {
    const uint32_t once = fs.OpenFile(u"\\f");
    ASSERT_EQ(ReadAt(fs, once, 0, 16 * s).size(), 16 * s);
    ASSERT_EQ(fs.calls.size(), 1u);
    EXPECT_EQ(fs.calls[0].dataStart, 0u);
    EXPECT_EQ(fs.calls[0].size, 16 * s);
    EXPECT_TRUE(fs.CloseFile(once));
    cache_.SetLimit(0);
    cache_.SetLimit(52428800);
    fs.calls.clear();
  }
  const uint32_t h = fs.OpenFile(u"\\f");
  ASSERT_NE(h, 0u);
  // A run of 64 KiB reads from the start decodes more and more slices ahead, up to 4 MiB.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ReadAt(fs, h, i * s, s).size(), s);
  ASSERT_GE(fs.calls.size(), 2u);
  EXPECT_GT(fs.calls.back().size, fs.calls.front().size);
  EXPECT_LE(fs.calls.back().size, VFileSys::kMaxDecodeAheadBytes);
  // Reads away from the run decode only the slice they need.
  for (const uint32_t offset : {150 * s + 100, 120 * s + 4096, 190 * s}) {
    fs.calls.clear();
    EXPECT_EQ(ReadAt(fs, h, offset, 4096),
              std::vector<uint8_t>(content.begin() + offset, content.begin() + offset + 4096));
    ASSERT_EQ(fs.calls.size(), 1u) << offset;
    EXPECT_EQ(fs.calls[0].dataStart, offset / s * s);
    EXPECT_EQ(fs.calls[0].size, s);
  }
  EXPECT_TRUE(fs.CloseFile(h));
}

// Host threads reading at once, each with its own handle, some on the same file: sequential runs
// decoded ahead on the decoding threads, and random reads between them, give the files' bytes.
TEST_F(ParallelDecodeTest, SeveralHostThreadsReadingAtOnceGetTheFilesBytes) {
  support::ScopedEnvironment env("KAZ_DECODE_THREADS", "3");
  constexpr uint32_t s = 65536;
  const std::vector<uint8_t> contents[] = {Content(48 * s + 77, 1), Content(12 * s, 2)};
  pack_ = dir_ / u"threads.kaz";
  {
    VFileSys& writer = CreatePack();
    AddFile(writer, u"\\a", kFilterZlib, s, contents[0]);
    AddFile(writer, u"\\b", kFilterLzma, s, contents[1]);
  }
  UnmountAll();
  for (const uint32_t limit : {52428800u, 0u, 1u << 20}) {
    SCOPED_TRACE(limit);
    cache_.SetLimit(limit);
    // A VFileSys of its own: the counting one of the fixture records from one thread only.
    VFileSys fs(&fsIds_, &handles_, &cache_, &stats_);
    uint32_t count = 0;
    const uint32_t id = fs.Load(pack_, KeyBytes(), KeyLength(), true, &count);
    ASSERT_NE(id, 0u);
    cache_.AddFileSystem(id, count);
    std::atomic<int> wrong{0};
    // Handles are opened and closed on this thread, as the root does under its lock.
    std::vector<uint32_t> handles;
    for (int t = 0; t < 6; ++t) {
      handles.push_back(fs.OpenFile(t % 3 == 2 ? u"\\b" : u"\\a"));
      ASSERT_NE(handles.back(), 0u);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const std::vector<uint8_t>& content = contents[t % 3 == 2 ? 1 : 0];
        const uint32_t h = handles[t];
        std::mt19937 rng(t);
        const uint32_t piece = t % 2 == 0 ? s : 1u << 20;
        for (int round = 0; round < 2; ++round) {
          // A run from a random place to the end, then a few random reads.
          const uint32_t from = rng() % static_cast<uint32_t>(content.size());
          if (fs.SeekFile(h, static_cast<int32_t>(from), kFromStart) != static_cast<int32_t>(from)) ++wrong;
          std::vector<uint8_t> got;
          std::vector<uint8_t> buf(piece);
          for (uint32_t n = 1; n != 0;) {
            n = 0;
            if (!fs.ReadFile(h, buf.data(), piece, &n)) ++wrong;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
          }
          if (!std::equal(got.begin(), got.end(), content.begin() + from, content.end()) ||
              got.size() != content.size() - from) {
            ++wrong;
          }
          for (int r = 0; r < 5; ++r) {
            const uint32_t at = rng() % static_cast<uint32_t>(content.size());
            const uint32_t want = 1 + rng() % (3 * s);
            const auto part = ReadAt(fs, h, at, want);
            if (part.size() != std::min<size_t>(want, content.size() - at) ||
                !std::equal(part.begin(), part.end(), content.begin() + at)) {
              ++wrong;
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const uint32_t h : handles) EXPECT_TRUE(fs.CloseFile(h));
    EXPECT_EQ(wrong.load(), 0);
    cache_.RemoveFileSystem(id);
    EXPECT_TRUE(fs.Unload());
  }
}

// The stored form of a sliced file from its encoded slices and its table.
std::vector<uint8_t> SlicedForm(const std::vector<uint32_t>& table,
                                const std::vector<std::vector<uint8_t>>& slices) {
  std::vector<uint8_t> out(4 * table.size());
  for (size_t i = 0; i < table.size(); ++i) StoreU32(out.data() + 4 * i, table[i]);
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::vector<uint8_t> Encoded(RWFilterMgr& mgr, uint8_t filter, const uint8_t* plain, size_t n) {
  Held in(std::vector<uint8_t>(plain, plain + n));
  Buffer out;
  EXPECT_TRUE(mgr.GetFilter(filter)->Encode(in.buffer, out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

TEST_F(ParallelDecodeTest, BadSliceInTheMiddleOfABatchFailsAsOnOneThread) {
  constexpr uint32_t s = 65536;
  constexpr uint32_t k = 12;
  constexpr uint32_t size = k * s - 100;
  constexpr uint32_t bad = 5;
  struct Case {
    const char* name;
    uint8_t filter;
    std::vector<int32_t> codes;  // any of these
    bool logged;                 // whether the slice's failure line is written
  };
  const std::vector<Case> cases = {
      {"garbage slice", kFilterZlib, {ZlibDecodeFailed}, true},
      {"garbage slice", kFilterLzma, {LzmaBadHeader, LzmaDecodeFailed, LzmaSizeMismatch}, true},
      {"slice decodes short", kFilterZlib, {ReadFailed}, true},
      {"slice decodes short", kFilterLzma, {ReadFailed}, true},
      {"slice decodes long", kFilterZlib, {ZlibDecodeFailed}, true},
      {"zero-length slice", kFilterZlib, {ReadFailed}, false},
      {"table entry past the stored bytes", kFilterLzma, {ReadFailed}, false},
  };
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  const auto content = Content(size, 3);
  pack_ = dir_ / u"bad.kaz";
  {
    VFileSys& writer = CreatePack();
    for (size_t c = 0; c < cases.size(); ++c) {
      std::vector<std::vector<uint8_t>> slices;
      for (uint32_t i = 0; i < k; ++i) {
        slices.push_back(Encoded(mgr, cases[c].filter, content.data() + i * s, std::min(s, size - i * s)));
      }
      const std::string name = cases[c].name;
      std::vector<uint8_t>& victim = slices[bad];
      if (name == "garbage slice") {
        victim = Content(victim.size(), 77);
      } else if (name == "slice decodes short") {
        victim = Encoded(mgr, cases[c].filter, content.data(), s - 1000);
      } else if (name == "slice decodes long") {
        victim = Encoded(mgr, cases[c].filter, Content(2 * s, 1).data(), 2 * s);
      } else if (name == "zero-length slice") {
        victim.clear();
      }
      std::vector<uint32_t> table;
      for (const auto& sl : slices) table.push_back(static_cast<uint32_t>(sl.size()));
      if (name == "table entry past the stored bytes") {
        // Slice `bad` claims every stored byte after it and more; the slices after it are left out.
        uint32_t rest = 0;
        for (uint32_t i = bad; i < k; ++i) rest += table[i];
        table[bad] = rest + 1;
        slices.resize(bad + 1);
      }
      const std::u16string path = u"\\f" + std::u16string(1, static_cast<char16_t>(u'a' + c));
      ASSERT_TRUE(writer.CreateFile(path, false, cases[c].filter, s));
      ASSERT_TRUE(writer.WriteStoredData(path, Held(SlicedForm(table, slices)).buffer, size));
    }
  }
  UnmountAll();
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::u16string path = u"\\f" + std::u16string(1, static_cast<char16_t>(u'a' + c));
    for (const bool readOnly : {true, false}) {
      for (const uint32_t piece : {s, 1u << 20, size}) {
        SCOPED_TRACE(std::string(cases[c].name) + " filter " + std::to_string(cases[c].filter) +
                     (readOnly ? " read-only" : " writable") + " pieces of " + std::to_string(piece));
        std::map<std::string, Outcome> outcomes;
        std::map<std::string, Outcome> direct;
        uint32_t widest = 0;
        for (const char* threads : {"1", "4"}) {
          support::ScopedEnvironment env("KAZ_DECODE_THREADS", threads);
          cache_.SetLimit(0);
          cache_.SetLimit(52428800);
          CountingVFileSys& fs = Mount(readOnly);
          const uint32_t h = fs.OpenFile(path);
          ASSERT_NE(h, 0u);
          outcomes[threads] = ReadToEnd(fs, h, piece);
          if (std::string(threads) == "4") widest = UseOf(fs.calls, s, size).widest;
          // The whole stretch asked of the fetcher at once: the slices before the bad one stay in
          // the output, from the first slice on.
          Buffer out;
          uint32_t dataStart = 0xFFFF;
          Outcome& d = direct[threads];
          {
            test::LogCapture log;
            SetLastErrorCode(0);
            d.ok = fs.VFileSys::InternalReadFile(fs.EngineForTesting().FindEntry(path)->index, 0, size, out,
                                                 &dataStart);
            d.code = GetLastErrorCode();
            d.lines = log.Lines();
          }
          EXPECT_EQ(dataStart, 0u);
          d.bytes.assign(out.Data(), out.Data() + out.Size());
          EXPECT_TRUE(fs.CloseFile(h));
          UnmountAll();
        }
        const Outcome& serial = outcomes["1"];
        EXPECT_FALSE(serial.ok);
        EXPECT_NE(std::find(cases[c].codes.begin(), cases[c].codes.end(), serial.code), cases[c].codes.end())
            << serial.code;
        EXPECT_TRUE(serial.bytes == std::vector<uint8_t>(content.begin(), content.begin() + bad * s))
            << serial.bytes.size();
        EXPECT_EQ(serial.lines.size(), cases[c].logged ? 1u : 0u);
        EXPECT_TRUE(outcomes["4"] == serial) << "threads 4: " << outcomes["4"].bytes.size() << " bytes, code "
                                             << outcomes["4"].code << ", " << outcomes["4"].lines.size()
                                             << " lines";
        EXPECT_GE(widest, 3u) << "no fetch decoded several slices";
        EXPECT_FALSE(direct["1"].ok);
        EXPECT_TRUE(direct["4"] == direct["1"]);
        EXPECT_TRUE(direct["4"].bytes == serial.bytes);
      }
    }
  }
}

// Fails every read that touches the bytes [from, to) of the pack file, after delivering what lies
// before them, as a bad sector would.
class BadRangeIO : public support::IOWrapper {
 public:
  BadRangeIO(std::unique_ptr<KAZ_IO> target, uint64_t from, uint64_t to)
      : IOWrapper(std::move(target)), from_(from), to_(to) {}
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    if (offset < to_ && offset + count > from_) {
      *bytesRead = 0;
      if (offset < from_) {
        uint32_t got = 0;
        target().ReadFileAt(h, offset, dest, static_cast<uint32_t>(from_ - offset), &got);
        *bytesRead = got;
      }
      return false;
    }
    return target().ReadFileAt(h, offset, dest, count, bytesRead);
  }

 private:
  uint64_t from_, to_;
};

TEST_F(ParallelDecodeTest, FailedReadOfStoredBytesInABatchIsReportedOnceAsOnOneThread) {
  constexpr uint32_t s = 65536;
  const auto content = Content(20 * s, 11);
  WritePack(u"sector.kaz", kFilterZlib, s, content);
  // Where slice 7's stored bytes lie in the pack file: its encoded form is found in the file.
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  const auto slice7 = Encoded(mgr, kFilterZlib, content.data() + 7 * s, s);
  const std::vector<uint8_t> file = support::ReadWholeFile(pack_);
  const auto found = std::search(file.begin(), file.end(), slice7.begin(), slice7.end());
  ASSERT_NE(found, file.end());
  const uint64_t at = static_cast<uint64_t>(found - file.begin()) + slice7.size() / 2;

  std::map<std::string, Outcome> outcomes;
  for (const char* threads : {"1", "4"}) {
    support::ScopedEnvironment env("KAZ_DECODE_THREADS", threads);
    cache_.SetLimit(0);
    cache_.SetLimit(52428800);
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory(
        [at] { return std::make_unique<BadRangeIO>(std::make_unique<WindowsIO>(), at, at + 1); });
    uint32_t count = 0;
    const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), true, &count);
    ASSERT_NE(id, 0u);
    cache_.AddFileSystem(id, count);
    mounted_.push_back({std::move(fs), id, true});
    VFileSys& v = *mounted_.back().fs;
    const uint32_t h = v.OpenFile(u"\\f");
    ASSERT_NE(h, 0u);
    outcomes[threads] = ReadToEnd(v, h, 1u << 20);
    EXPECT_TRUE(v.CloseFile(h));
    UnmountAll();
  }
  const Outcome& serial = outcomes["1"];
  EXPECT_FALSE(serial.ok);
  EXPECT_EQ(serial.code, ReadFailed);
  EXPECT_TRUE(serial.bytes == std::vector<uint8_t>(content.begin(), content.begin() + 7 * s));
  EXPECT_EQ(serial.lines.size(), 1u);
  EXPECT_TRUE(outcomes["4"] == serial) << outcomes["4"].bytes.size() << " bytes, code " << outcomes["4"].code
                                       << ", " << outcomes["4"].lines.size() << " lines";
}

}  // namespace
}  // namespace kaz
