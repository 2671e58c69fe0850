// Content written in pieces: the stored bytes a one-shot write stores, in the same blocks;
// misuse and unfinished writers leave the file without content and the space free.
#include "filters/lzma_filter.h"
#include "fs/content_writer.h"
#include "io/windows_io.h"
#include "support/content.h"
#include "support/io_wrappers.h"
#include "vfile_sys_fixture.h"

namespace kaz::vfstest {
namespace {

// The stored form as each filter encodes it: whole, or a table of slice sizes and the slices,
// every slice encoded on its own.
std::vector<uint8_t> Reference(VFileSys& fs, uint8_t filterType, uint32_t slice, const std::vector<uint8_t>& content) {
  if (filterType == kFilterNone) return content;
  IRWFilter* filter = fs.EncodingFilter(filterType);
  EXPECT_NE(nullptr, filter);
  if (filter == nullptr) return {};
  if (slice == 0) {
    Buffer stored;
    EXPECT_TRUE(filter->Encode(Held(content).buffer, stored));
    return std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size());
  }
  std::vector<Buffer> slices((content.size() + slice - 1) / slice);
  for (size_t i = 0; i < slices.size(); ++i) {
    const size_t at = i * slice;
    const size_t n = std::min<size_t>(slice, content.size() - at);
    Held input(std::vector<uint8_t>(content.begin() + at, content.begin() + at + n));
    EXPECT_TRUE(filter->Encode(input.buffer, slices[i]));
  }
  Buffer joined;
  EXPECT_TRUE(VFileSys::JoinSlices(slices, &joined));
  return std::vector<uint8_t>(joined.Data(), joined.Data() + joined.Size());
}

std::u16string Number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

std::vector<uint8_t> Stored(VFileSys& fs, const std::u16string& path, uint32_t* contentSize) {
  Buffer stored;
  EXPECT_TRUE(fs.ReadStoredData(path, &stored, contentSize));
  return std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size());
}

// Sets the size from which unsliced LZMA files are encoded as they arrive, for its lifetime.
struct StreamedLzmaSize {
  explicit StreamedLzmaSize(uint32_t size) { VFileSys::SetStreamedLzmaSizeForTesting(size); }
  ~StreamedLzmaSize() { VFileSys::SetStreamedLzmaSizeForTesting(0); }
};

TEST_F(VFileSysTest, ContentInPiecesIsStoredAsAOneShotWriteStoresIt) {
  // An unsliced LZMA file is gathered whole below a size, and encoded as it arrives from it on.
  struct Case {
    uint8_t filter;
    uint32_t slice;
    uint32_t streamedLzmaSize = 0;
  } cases[] = {{kFilterNone, 0}, {kFilterZlib, 4096}, {kFilterLzma, 8192}, {kFilterAes, 4096}, {kFilterZlib, 0}, {kFilterLzma, 0},
               {kFilterAes, 0}, {kFilterLzma, 0, 4096}};
  const uint32_t sizes[] = {1, 4095, 4096, 4097, 30000, 150001};
  VFileSys& fs = CreatePack();
  // A free block in front, so the writes split and cross blocks.
  AddFile(fs, u"\\gap", kFilterNone, 0, Content(3000, 1));
  AddFile(fs, u"\\keep", kFilterNone, 0, Content(10, 2));
  ASSERT_TRUE(fs.DeleteFile(u"\\gap"));
  int n = 0;
  for (const Case& c : cases) {
    const StreamedLzmaSize streamed(c.streamedLzmaSize);
    for (uint32_t size : sizes) {
      const std::vector<uint8_t> content = Content(size, size + c.filter);
      const std::vector<uint8_t> expected = Reference(fs, c.filter, c.slice, content);
      const std::u16string whole = u"\\w" + Number(n);
      AddFile(fs, whole, c.filter, c.slice, content);
      uint32_t contentSize = 0;
      EXPECT_EQ(expected, Stored(fs, whole, &contentSize)) << int(c.filter) << " " << c.slice << " " << size;
      const uint32_t pieces[] = {1000u, 4096u, 5000u, size};
      for (size_t j = 0; j < 4; ++j) {
        const uint32_t piece = pieces[j];
        const std::u16string path = u"\\p" + Number(n) + u"-" + Number(static_cast<int>(j));
        ASSERT_TRUE(fs.CreateFile(path, false, c.filter, c.slice));
        std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(path, size);
        ASSERT_NE(nullptr, writer) << GetLastErrorCode();
        for (uint32_t at = 0; at < size; at += piece) {
          ASSERT_TRUE(writer->Append(content.data() + at, std::min(piece, size - at))) << GetLastErrorCode();
        }
        ASSERT_TRUE(writer->Finish()) << GetLastErrorCode();
        EXPECT_EQ(expected, Stored(fs, path, &contentSize)) << int(c.filter) << " " << c.slice << " " << size << " " << piece;
        EXPECT_EQ(size, contentSize);
        EXPECT_EQ(content, ReadAll(fs, path));
      }
      ++n;
    }
  }
  EXPECT_EQ(Content(10, 2), ReadAll(fs, u"\\keep"));
}

TEST_F(VFileSysTest, AContentWriterThatDoesNotFinishLeavesTheFileEmpty) {
  using Misuse = std::function<void(ContentWriter&, const std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Misuse misuse;
  } cases[] = {
      {"destroyed half-way", [](ContentWriter& w, const std::vector<uint8_t>& c) { ASSERT_TRUE(w.Append(c.data(), 5000)); }},
      {"more than announced",
       [](ContentWriter& w, const std::vector<uint8_t>& c) {
         ASSERT_TRUE(w.Append(c.data(), 9000));
         EXPECT_FALSE(w.Append(c.data(), 2000));
         EXPECT_EQ(InvalidArgument, GetLastErrorCode());
         EXPECT_FALSE(w.Finish());
       }},
      {"fewer than announced",
       [](ContentWriter& w, const std::vector<uint8_t>& c) {
         ASSERT_TRUE(w.Append(c.data(), 9000));
         EXPECT_FALSE(w.Finish());
         EXPECT_EQ(InvalidArgument, GetLastErrorCode());
         EXPECT_FALSE(w.Append(c.data() + 9000, 1000));  // the writer is done with
       }},
  };
  const struct {
    uint8_t filter;
    uint32_t slice;
  } filters[] = {{kFilterNone, 0}, {kFilterZlib, 4096}, {kFilterAes, 4096}, {kFilterZlib, 0}, {kFilterAes, 0},
                 {kFilterLzma, 0}};
  const StreamedLzmaSize streamed(4096);  // the unsliced LZMA file is encoded as it arrives
  const std::vector<uint8_t> content = Content(10000, 3);
  VFileSys& fs = CreatePack();
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [filter, slice] : filters) {
      const std::u16string path = u"\\f" + Number(n++);
      ASSERT_TRUE(fs.CreateFile(path, false, filter, slice));
      const uint64_t end = fs.EngineForTesting().Header().fdtOffset;
      {
        std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(path, 10000);
        ASSERT_NE(nullptr, writer);
        c.misuse(*writer, content);
      }
      EXPECT_EQ(0u, fs.GetFileSize(path)) << c.name << " " << int(filter) << "/" << slice;
      EXPECT_EQ(end, fs.EngineForTesting().Header().fdtOffset) << c.name << " " << int(filter) << "/" << slice;
      ASSERT_TRUE(fs.WriteFile(path, Held(content).buffer));  // the file can still be given its content
      EXPECT_EQ(content, ReadAll(fs, path)) << c.name << " " << int(filter) << "/" << slice;
    }
  }
  ASSERT_TRUE(fs.CreateFile(u"\\d", true, 0, 0));
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\d", 1));
  EXPECT_EQ(IsDirectory, GetLastErrorCode());
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\none", 1));
  EXPECT_EQ(NotFound, GetLastErrorCode());
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\f0", 1));  // holds data
  EXPECT_EQ(AlreadyAllocated, GetLastErrorCode());
}

// Sets the most of an LZMA file's converted stream held in memory while it is made, for its
// lifetime.
struct HeldLzmaLimit {
  explicit HeldLzmaLimit(uint32_t bytes) { LZMAStreamEncoder::SetHeldLimitForTesting(bytes); }
  ~HeldLzmaLimit() { LZMAStreamEncoder::SetHeldLimitForTesting(0); }
};

// Words, for which the plain stream is the smaller one: the same call between them, whose one
// offset the converter turns into many addresses.
std::vector<uint8_t> WordsLike(size_t n, uint32_t seed) {
  static const char* kWords[] = {"mesh ", "actor ", "spawn ", "item ", "level\n", "the "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> b;
  while (b.size() < n) {
    for (const char* w = kWords[rng() % 6]; *w != '\0'; ++w) b.push_back(static_cast<uint8_t>(*w));
    if (rng() % 4 == 0) b.insert(b.end(), {0xE8, 0x10, 0x00, 0x00, 0x00});
  }
  b.resize(n);
  return b;
}

class StreamedLzmaTest : public VFileSysTest {
 protected:
  // Free space in front of the end of the data area: a block of `first` bytes, and one of
  // `second` bytes after it, with a file between them and one after. The pack is loaded again.
  VFileSys& PackWithGaps(uint32_t first, uint32_t second) {
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\gap1", kFilterNone, 0, Content(first, 1));
    AddFile(fs, u"\\keep1", kFilterNone, 0, Content(10, 2));
    AddFile(fs, u"\\gap2", kFilterNone, 0, Content(second, 3));
    AddFile(fs, u"\\keep2", kFilterNone, 0, Content(10, 4));
    EXPECT_TRUE(fs.DeleteFile(u"\\gap1"));
    EXPECT_TRUE(fs.DeleteFile(u"\\gap2"));
    UnmountAll();  // the deleted blocks join the free list with the tables
    VFileSys& again = Mount(false);
    EXPECT_EQ(2u, again.EngineForTesting().FreeBlocks().size());
    return again;
  }
};

struct Layout {
  uint64_t firstBlock, fdtOffset;
  std::vector<std::pair<uint64_t, uint32_t>> free;
  bool operator==(const Layout& o) const {
    return firstBlock == o.firstBlock && fdtOffset == o.fdtOffset && free == o.free;
  }
};
Layout LayoutOf(VFileSys& fs, const std::u16string& path) {
  Layout l{fs.EngineForTesting().FindEntry(path)->firstBlock, fs.EngineForTesting().Header().fdtOffset, {}};
  for (const FreeBlock& b : fs.EngineForTesting().FreeBlocks()) l.free.emplace_back(b.offset, b.unitCount);
  return l;
}

// A large unsliced LZMA file's plain stream goes into the pack as it is made; when its converted
// stream wins, that stream replaces it, from memory or, past the held limit, encoded again from
// the plain one read back. Either way the file gets the stored bytes and the blocks of a one-shot
// write of its stored form: the converted stream ends in the second free block, the plain one
// runs past the end.
TEST_F(StreamedLzmaTest, IsStoredAsAOneShotWriteStoresItWhicheverPassWins) {
  const StreamedLzmaSize streamed(4096);
  const struct {
    const char* name;
    std::vector<uint8_t> content;
    uint8_t flag;  // of the stored form
  } cases[] = {{"code (the converted stream wins)", support::CallHeavyCode(120000, 5), 1},
               {"words (the plain stream wins)", WordsLike(120000, 6), 0}};
  int n = 0;
  for (const auto& c : cases) {
    for (uint32_t held : {1024u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + (held != 0 ? ", counted past 1 KiB" : ", held"));
      const HeldLzmaLimit limit(held);
      std::vector<uint8_t> expected;
      Layout layouts[2];
      for (int streamedWrite = 0; streamedWrite < 2; ++streamedWrite) {
        pack_ = dir_ / (u"p" + Number(n++) + u".kaz");
        if (expected.empty()) {
          LZMAFilter filter;
          Buffer stored;
          ASSERT_TRUE(filter.Encode(Held(c.content).buffer, stored));
          expected.assign(stored.Data(), stored.Data() + stored.Size());
        }
        ASSERT_EQ(c.flag, expected[0]);
        VFileSys& fs = PackWithGaps(3000, static_cast<uint32_t>(expected.size()));
        ASSERT_TRUE(fs.CreateFile(u"\\f", false, kFilterLzma, 0));
        if (streamedWrite == 0) {
          ASSERT_TRUE(fs.WriteStoredData(u"\\f", Held(expected).buffer, static_cast<uint32_t>(c.content.size())));
        } else {
          std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(u"\\f", static_cast<uint32_t>(c.content.size()));
          ASSERT_NE(nullptr, writer);
          for (size_t at = 0; at < c.content.size(); at += 70000) {
            const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(70000, c.content.size() - at));
            ASSERT_TRUE(writer->Append(c.content.data() + at, piece)) << GetLastErrorCode();
          }
          ASSERT_TRUE(writer->Finish()) << GetLastErrorCode();
        }
        uint32_t contentSize = 0;
        EXPECT_EQ(expected, Stored(fs, u"\\f", &contentSize));
        layouts[streamedWrite] = LayoutOf(fs, u"\\f");
        ASSERT_TRUE(fs.Unload());
        VFileSys& again = Mount(false);  // a writable load checks every chain
        EXPECT_EQ(c.content, ReadAll(again, u"\\f"));
        EXPECT_EQ(Content(10, 4), ReadAll(again, u"\\keep2"));
        UnmountAll();
      }
      EXPECT_TRUE(layouts[0] == layouts[1]);
    }
  }
}

// Notes how many writes had been made (as the fault plan counts them) when the pack was first
// read: while a streamed LZMA file is written, only its converted stream's rewrite reads.
class FirstReadIO : public support::IOWrapper {
 public:
  FirstReadIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<support::FaultPlan> plan, uint32_t* writesBefore)
      : IOWrapper(std::move(target)), plan_(std::move(plan)), writesBefore_(writesBefore) {}
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    if (*writesBefore_ == UINT32_MAX) *writesBefore_ = plan_->calls;
    return IOWrapper::ReadFile(h, dest, count, bytesRead);
  }
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    if (*writesBefore_ == UINT32_MAX) *writesBefore_ = plan_->calls;
    return IOWrapper::ReadFileAt(h, offset, dest, count, bytesRead);
  }

 private:
  std::shared_ptr<support::FaultPlan> plan_;
  uint32_t* writesBefore_;
};

// A write failing while the converted stream is written again (appended, moved to the front,
// the chain closed) fails the writer with the write's code and leaves the file without content
// and the pack as it was.
TEST_F(StreamedLzmaTest, AFailedWriteWhileTheConvertedStreamIsWrittenAgainLeavesThePackAsItWas) {
  const StreamedLzmaSize streamed(4096);
  const HeldLzmaLimit limit(1024);
  const std::vector<uint8_t> content = support::CallHeavyCode(120000, 7);
  ASSERT_TRUE(PackWithGaps(3000, 20000).CreateFile(u"\\f", false, kFilterLzma, 0));
  UnmountAll();
  const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
  // Writes of the writer, and those made before the rewrite first reads the pack.
  uint32_t total = 0, beforeRead = UINT32_MAX;
  const auto load = [this](std::shared_ptr<support::FaultPlan> plan, uint32_t* firstRead) {
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory([plan, firstRead] {
      return std::make_unique<FirstReadIO>(
          std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan), plan, firstRead);
    });
    EXPECT_NE(0u, fs->Load(pack_, KeyBytes(), KeyLength(), false, nullptr));
    return fs;
  };
  const auto write = [&content](VFileSys& fs) {
    std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(u"\\f", static_cast<uint32_t>(content.size()));
    EXPECT_NE(nullptr, writer);
    return writer != nullptr && writer->Append(content.data(), static_cast<uint32_t>(content.size())) &&
           writer->Finish();
  };
  {
    auto plan = std::make_shared<support::FaultPlan>();
    uint32_t firstRead = UINT32_MAX;
    auto fs = load(plan, &firstRead);
    const uint32_t before = plan->calls;
    firstRead = UINT32_MAX;
    ASSERT_TRUE(write(*fs)) << GetLastErrorCode();
    total = plan->calls - before;
    ASSERT_NE(UINT32_MAX, firstRead);
    beforeRead = firstRead - before;
    fs->Unload();
  }
  ASSERT_LE(beforeRead + 3, total);  // the converted stream appended, moved, the chain closed
  for (uint32_t k = beforeRead + 1; k <= total; ++k) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
    auto plan = std::make_shared<support::FaultPlan>();
    uint32_t firstRead = UINT32_MAX;
    {
      auto fs = load(plan, &firstRead);
      const uint64_t end = fs->EngineForTesting().Header().fdtOffset;
      const size_t freeBlocks = fs->EngineForTesting().FreeBlocks().size();
      plan->failAt = plan->calls + k;
      EXPECT_FALSE(write(*fs)) << k;
      EXPECT_EQ(WriteFailed, GetLastErrorCode()) << k;
      plan->failAt = 0;
      EXPECT_EQ(0u, fs->GetFileSize(u"\\f")) << k;
      EXPECT_EQ(end, fs->EngineForTesting().Header().fdtOffset) << k;
      EXPECT_EQ(freeBlocks, fs->EngineForTesting().FreeBlocks().size()) << k;
      EXPECT_TRUE(fs->Unload()) << k;
    }
    VFileSys& fs = Mount(false);
    EXPECT_EQ(0u, fs.GetFileSize(u"\\f")) << k;
    EXPECT_EQ(Content(10, 2), ReadAll(fs, u"\\keep1")) << k;
    EXPECT_EQ(Content(10, 4), ReadAll(fs, u"\\keep2")) << k;
    ASSERT_TRUE(write(fs)) << k << " " << GetLastErrorCode();  // the file can still be written
    EXPECT_EQ(content, ReadAll(fs, u"\\f")) << k;
    UnmountAll();
  }
}

// A process killed at any change while a streamed LZMA file is written, its converted stream
// written again and moved to the front included, leaves a pack whose next load gives the file
// empty as it was or whole, and the other files as they were.
TEST_F(StreamedLzmaTest, AKillAtEveryChangeOfTheRewriteLeavesTheFileEmptyOrWhole) {
  const StreamedLzmaSize streamed(4096);
  const HeldLzmaLimit limit(1024);
  const std::vector<uint8_t> content = support::CallHeavyCode(30000, 7);
  ASSERT_TRUE(PackWithGaps(3000, 20000).CreateFile(u"\\f", false, kFilterLzma, 0));
  UnmountAll();
  const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
  const auto session = [&](const std::shared_ptr<support::CrashPlan>& plan) {
    auto fs = NewFs();
    fs->EngineForTesting().SetNativeIOFactory([plan] {
      return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan);
    });
    fs->EngineForTesting().SetFileRemover(
        [plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
    if (fs->Load(pack_, KeyBytes(), KeyLength(), false, nullptr) == 0) return false;
    std::unique_ptr<ContentWriter> writer = fs->OpenContentWriter(u"\\f", static_cast<uint32_t>(content.size()));
    const bool written = writer != nullptr &&
                         writer->Append(content.data(), static_cast<uint32_t>(content.size())) && writer->Finish();
    writer.reset();
    return fs->Unload() && written;
  };
  auto counting = std::make_shared<support::CrashPlan>();
  ASSERT_TRUE(session(counting));
  const uint32_t total = counting->changes;
  uint32_t whole = 0;
  for (uint32_t k = 0; k <= total; ++k) {
    SCOPED_TRACE("kill after change " + std::to_string(k) + " of " + std::to_string(total));
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
    session(std::make_shared<support::CrashPlan>(support::CrashPlan{k}));
    VFileSys& fs = Mount(false);
    const uint32_t size = fs.GetFileSize(u"\\f");
    if (size != 0) {
      EXPECT_EQ(content, ReadAll(fs, u"\\f"));
      ++whole;
      // The stream kept is the converted one, larger than what is held: it was encoded again.
      uint32_t contentSize = 0;
      const std::vector<uint8_t> stored = Stored(fs, u"\\f", &contentSize);
      ASSERT_GT(stored.size(), 1024u + LZMAFilter::kHeaderSize);
      EXPECT_EQ(1, stored[0]);
    }
    EXPECT_EQ(Content(10, 2), ReadAll(fs, u"\\keep1"));
    EXPECT_EQ(Content(10, 4), ReadAll(fs, u"\\keep2"));
    UnmountAll();
  }
  EXPECT_GE(whole, 1u);
  EXPECT_LT(whole, total) << "kills before the tables are written leave the file empty";
}

TEST_F(VFileSysTest, StoredBytesCopiedInPiecesBetweenPacks) {
  VFileSys& from = CreatePack();
  const std::vector<uint8_t> big = Content(3u << 20, 9);  // several pieces
  AddFile(from, u"\\z", kFilterZlib, 65536, big);
  AddFile(from, u"\\p", kFilterNone, 0, Content(70000, 4));
  AddFile(from, u"\\e", kFilterNone, 0, {});
  pack_ = dir_ / u"copy.kaz";
  VFileSys& to = CreatePack();
  for (const char16_t* path : {u"\\z", u"\\p", u"\\e"}) {
    ASSERT_TRUE(to.CreateFile(path, false, 0, 0));
    ASSERT_TRUE(to.CopyStoredData(from, path, path)) << GetLastErrorCode();
    uint32_t a = 0, b = 0;
    EXPECT_EQ(Stored(from, path, &a), Stored(to, path, &b));
    EXPECT_EQ(a, b);
  }
  // Within one pack too.
  ASSERT_TRUE(from.CreateFile(u"\\z2", false, 0, 0));
  ASSERT_TRUE(from.CopyStoredData(from, u"\\z", u"\\z2"));
  uint32_t a = 0, b = 0;
  EXPECT_EQ(Stored(from, u"\\z", &a), Stored(from, u"\\z2", &b));
  EXPECT_FALSE(to.CopyStoredData(from, u"\\none", u"\\p"));
  EXPECT_EQ(NotFound, GetLastErrorCode());
}

}  // namespace
}  // namespace kaz::vfstest
