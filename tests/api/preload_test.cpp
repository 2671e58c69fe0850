// The preload worker through a real root: reading ahead into the cache, its steps, its order,
// what it leaves unrecorded and how it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "api/sequence_test_util.h"
#include "cache/file_loader.h"
#include "cache/preload_host.h"
#include "foundation/log_capture.h"
#include "foundation/path.h"
#include "fs/vfile_sys.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace seqtest;

// These tests check that the preload worker brings whole files into the page cache, in steps of at
// most 1 MiB and in the order of the requests, without leaving entries in the recordings. The
// fixture mounts one pack holding the files of kFiles, and PreLoad queues them for the root's own
// worker. Tests either wait for the worker to drain before they look at the cache, or pause it
// before queuing so that the queue holds still. One test runs a separate FileLoader through
// CountingHost to see the single reads.
constexpr uint32_t kBigSize = 5u << 19;  // 2.5 MiB

struct PackFile {
  const char16_t* path;
  int32_t filter;
  uint32_t slice;
  uint32_t size;
};

// Tests pick files by their position here, for instance 0 for the plain file and 4 for the big
// one, and the position is also the seed of the content. Reordering the rows changes what those
// tests cover.
const PackFile kFiles[] = {
    {u"\\plain.bin", -1, 0, 20000},
    {u"\\dir\\zlib.bin", 1, 0, 70000},
    {u"\\dir\\sliced.bin", 1, 8192, 50001},
    {u"\\dir\\aes.bin", 3, 0, 9000},
    {u"\\big.bin", -1, 0, kBigSize},
};

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
    const uint32_t id = CreatePack(root_, dir_ / u"data.kaz", u"\\game");
    ASSERT_NE(id, 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      ASSERT_TRUE(AddFile(root_, id, kFiles[i].path, ContentOf(i), kFiles[i].filter, kFiles[i].slice));
    }
    ASSERT_TRUE(root_.Unmount(id));
    packId_ = root_.Mount(W(dir_ / u"data.kaz"), KAZ_TEXT("\\game"), nullptr, 0, true);
    ASSERT_NE(packId_, 0u);
  }
  void TearDown() override {
    if (root_.IsInitialized()) root_.Uninit();
  }

  static std::vector<uint8_t> ContentOf(size_t i) { return Content(kFiles[i].size, static_cast<uint32_t>(i)); }
  static std::u16string HostPath(size_t i) { return std::u16string(u"\\game") + kFiles[i].path; }
  // The worker's log lines and FileLoader::AddRequest use the absolute form of a path, not the one
  // passed to PreLoad.
  std::u16string AbsolutePath(size_t i) { return MakeAbsolutePath(HostPath(i), root_.WorkDirectoryForTesting()); }

  // How many pages of file i the cache holds. REQUIRES: the worker is idle.
  uint32_t CachedPages(size_t i) {
    const uint32_t index = FileIndexOf(root_, HostPath(i));
    // Rounded up, so that a partly filled last page counts as a page; an empty file has none.
    const uint32_t pages = (kFiles[i].size + kCachePageSize - 1) / kCachePageSize;
    uint32_t held = 0;
    for (uint32_t p = 0; p < pages; ++p) held += root_.CacheForTesting().IsPageCached(packId_, index, p);
    return held;
  }
  static uint32_t PageCount(size_t i) { return (kFiles[i].size + kCachePageSize - 1) / kCachePageSize; }

  support::TempDir dir_;
  KAZHelper root_;
  uint32_t packId_ = 0;
};

TEST_F(PreloadTest, PreloadedFileIsServedFromTheCacheWithoutAFetch) {
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    SCOPED_TRACE(testing::Message() << "file " << i);
    // Checked again for each file in turn, this also shows that preloading the earlier files did
    // not bring in pages of this one.
    ASSERT_EQ(CachedPages(i), 0u);
    root_.PreLoad(W(HostPath(i)));
    ASSERT_TRUE(WorkerDrained(root_));
    EXPECT_EQ(CachedPages(i), PageCount(i));

    // The counters run on for the whole session, so only their growth across the read says
    // anything about it. Growth equal to the page count means each page was looked up once, and an
    // equal growth in hits means none had to be fetched.
    const uint32_t lookups = root_.CacheForTesting().LookupPages();
    const uint32_t hits = root_.CacheForTesting().HitPages();
    EXPECT_EQ(ReadAll(root_, HostPath(i)), ContentOf(i));
    const uint32_t looked = root_.CacheForTesting().LookupPages() - lookups;
    EXPECT_EQ(looked, PageCount(i));
    EXPECT_EQ(root_.CacheForTesting().HitPages() - hits, looked) << "a page had to be fetched";
  }
}

TEST_F(PreloadTest, MissingAndOverlongPathsAreNotQueuedAndDuplicatesQueueOnce) {
  root_.PreloaderForTesting().Pause();  // nothing is consumed while we look at the queue
  test::LogCapture log;
  root_.PreLoad(W(u"\\game\\missing.bin"));
  root_.PreLoad(nullptr);
  EXPECT_EQ(root_.GetLastError(), 1);
  // The backslash and 512 letters make 513 units, which is refused with code 1 and a log line,
  // just as the null path is.
  root_.PreLoad(W(u"\\" + std::u16string(512, u'a')));  // 513 units
  EXPECT_EQ(root_.GetLastError(), 1);
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 0u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);  // the missing file writes no line
  for (const auto& line : lines) EXPECT_NE(line.find(u"KAZHelper::PreLoad() 无效的参数"), std::u16string::npos);

  root_.PreLoad(W(HostPath(0)));
  root_.PreLoad(W(u"\\GAME\\PLAIN.BIN"));  // the same request in other case
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 1u);
  root_.PreloaderForTesting().Resume();
  ASSERT_TRUE(WorkerDrained(root_));
  EXPECT_EQ(CachedPages(0), PageCount(0));
}

// Forwards the worker's calls to a real root, counting the reads.
class CountingHost : public IPreloadHost {
 public:
  struct Read {
    int32_t offset;
    uint32_t count;
    uint32_t delivered;
    bool operator==(const Read& o) const {
      return offset == o.offset && count == o.count && delivered == o.delivered;
    }
  };
  explicit CountingHost(KAZHelper* root) : root_(root) {}

  uint32_t OpenForPreload(const std::u16string& path) override {
    ++opens;
    return root_->OpenFileInternal(path, false);
  }
  int32_t SeekForPreload(uint32_t handle, int32_t offset) override {
    // The position is kept so that the next read can be logged with its offset. Reads do not
    // advance it, so each read has to follow a seek of its own for the log to be right.
    position_ = root_->SeekFile(handle, offset, kFromStart);
    return position_;
  }
  bool ReadForPreload(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = root_->ReadFileForPreLoad(handle, dest, count, bytesRead);
    // The worker appends while the test thread may call Reads(), which returns a copy for the same
    // reason. The lock covers reads_ alone; position_ is touched only in the calls made by the
    // worker.
    std::lock_guard<std::mutex> hold(mu_);
    // A failed read is logged too, with 0 bytes delivered.
    reads_.push_back({position_, count, ok ? *bytesRead : 0});
    return ok;
  }
  bool CloseForPreload(uint32_t handle) override { return root_->CloseFile(handle); }

  std::vector<Read> Reads() {
    std::lock_guard<std::mutex> hold(mu_);
    return reads_;
  }
  std::atomic<int> opens{0};

 private:
  KAZHelper* root_;
  int32_t position_ = 0;
  std::mutex mu_;
  std::vector<Read> reads_;
};

TEST_F(PreloadTest, LargeFileTakesThreeStepsAndEndsFullyCached) {
  const size_t big = 4;
  // The host is declared before the loader, so it is still alive when the loader, which was given
  // a pointer to it, is destroyed.
  CountingHost host(&root_);
  FileLoader loader;
  ASSERT_TRUE(loader.Start(&host));
  loader.AddRequest(AbsolutePath(big), kBigSize);
  ASSERT_TRUE(Eventually([&] { return loader.PendingRequests() == 0; }));
  ASSERT_TRUE(loader.Stop());

  // The 2.5 MiB split into 1 MiB at offset 0, 1 MiB at 1 MiB and the remaining 512 KiB at 2 MiB;
  // the last step asks for no more than is left.
  const std::vector<CountingHost::Read> expected = {
      {0, 1u << 20, 1u << 20}, {1 << 20, 1u << 20, 1u << 20}, {2 << 20, 1u << 19, 1u << 19}};
  EXPECT_EQ(host.Reads(), expected);
  EXPECT_EQ(host.opens.load(), 3);  // every step opens the file anew
  EXPECT_EQ(CachedPages(big), PageCount(big));
  // Lookups minus hits are the misses so far. If reading the whole file leaves the number
  // unchanged, each page came from the cache.
  const uint32_t misses = root_.CacheForTesting().LookupPages() - root_.CacheForTesting().HitPages();
  EXPECT_EQ(ReadAll(root_, HostPath(big)), ContentOf(big));
  EXPECT_EQ(root_.CacheForTesting().LookupPages() - root_.CacheForTesting().HitPages(), misses);
}

// A large unsliced zlib file that the cache does not keep, read as a stream: each step of its
// preload opens it anew, and goes on with the stream decode the step before left, so the
// preload reads the pack about twice over (the check of the stream, then the stream), not once
// more for every step.
TEST_F(PreloadTest, StepsOfAStreamedFileGoOnWithOneDecode) {
  struct StreamedAbove {
    StreamedAbove() { VFileSys::SetStreamedDecodeSizeForTesting(1000); }
    ~StreamedAbove() { VFileSys::SetStreamedDecodeSizeForTesting(0); }
  } streamed;
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  root_.SetPackIOFactoryForTesting(
      [total] { return std::make_unique<support::ReadCountingIO>(std::make_unique<WindowsIO>(), total); });
  root_.SetCacheLimit(0);
  const std::vector<uint8_t> content = Content((4u << 20) + 1000, 7);  // five steps
  const uint32_t id = CreatePack(root_, dir_ / u"streamed.kaz", u"\\streamed");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(AddFile(root_, id, u"\\s.bin", content, 1));
  ASSERT_TRUE(root_.Unmount(id));
  ASSERT_NE(root_.Mount(W(dir_ / u"streamed.kaz"), KAZ_TEXT("\\streamed"), nullptr, 0, true), 0u);

  *total = 0;
  root_.PreLoad(W(u"\\streamed\\s.bin"));
  ASSERT_TRUE(WorkerDrained(root_));
  const uint64_t preloaded = total->exchange(0);
  // A host's read of the whole file: one pass over the stored bytes (the check is made already).
  EXPECT_EQ(ReadAll(root_, u"\\streamed\\s.bin"), content);
  const uint64_t pass = total->exchange(0);
  EXPECT_GT(pass, 0u);
  EXPECT_LE(preloaded, 2 * pass + 65536) << "one pass: " << pass;
  root_.SetPackIOFactoryForTesting({});
}

TEST_F(PreloadTest, RequestsAreServedInArrivalOrderAndAVanishedFileIsDroppedOnce) {
  root_.PreloaderForTesting().Pause();
  // The order differs from that of kFiles, so serving the files by their place in the pack would
  // not pass.
  const size_t order[] = {3, 0, 2, 1};
  for (size_t i : order) root_.PreLoad(W(HostPath(i)));
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), std::size(order));
  // With the pack gone every step fails and says so, one line per request in queue order.
  ASSERT_TRUE(root_.Unmount(packId_));
  test::LogCapture log;
  root_.PreloaderForTesting().Resume();
  ASSERT_TRUE(WorkerDrained(root_));
  const auto lines = log.Lines();
  // Four lines for four requests show that a failed request is given up after one attempt and does
  // not hold back those behind it.
  ASSERT_EQ(lines.size(), std::size(order));
  for (size_t k = 0; k < std::size(order); ++k) {
    EXPECT_NE(lines[k].find(u"预加载文件" + AbsolutePath(order[k]) + u"失败"), std::u16string::npos)
        << k;
  }
}

TEST_F(PreloadTest, PreloadedOpensAreNeverRecorded) {
  ScopedCurrentDirectory cwd(dir_.native());  // the file-set file goes there
  ASSERT_TRUE(root_.BeginLoadFileSet(5));
  for (size_t i = 0; i < std::size(kFiles); ++i) root_.PreLoad(W(HostPath(i)));
  // The set must still be open while the worker opens the files; ending it earlier would leave the
  // check with nothing to prove.
  ASSERT_TRUE(WorkerDrained(root_));
  ASSERT_TRUE(root_.EndLoadFileSet(5));
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"sequence.bin")));
  const std::vector<uint8_t> tagOnly = {'D', 'A', 'T', 'A'};
  EXPECT_EQ(dir_.ReadFile("KAZ_FILE_SET_5.bin"), tagOnly);
  EXPECT_EQ(dir_.ReadFile("sequence.bin"), tagOnly);

  // A host open of the same file is recorded, so the check above could fail.
  ASSERT_TRUE(Touch(root_, HostPath(1)));
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"sequence.bin")));
  std::vector<Group> groups;
  ASSERT_TRUE(ParseSequence(dir_.ReadFile("sequence.bin"), &groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].indices, std::vector<uint32_t>{FileIndexOf(root_, HostPath(1))});
}

TEST_F(PreloadTest, UninitWithRequestsPendingEndsPromptlyAndTheWorkerComesBack) {
  // Sixteen more mebibytes to read ahead, queued as fast as possible.
  const uint32_t id = CreatePack(root_, dir_ / u"many.kaz", u"\\many");
  ASSERT_NE(id, 0u);
  const auto blob = Content(1u << 20, 99);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(AddFile(root_, id, u"\\f" + std::u16string(1, u'a' + i), blob));
  ASSERT_TRUE(root_.Unmount(id));
  ASSERT_NE(root_.Mount(W(dir_ / u"many.kaz"), KAZ_TEXT("\\many"), nullptr, 0, true), 0u);

  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused worker" : "running worker");
    if (paused) root_.PreloaderForTesting().Pause();
    for (int i = 0; i < 16; ++i) root_.PreLoad(W(u"\\many\\f" + std::u16string(1, u'a' + i)));
    root_.PreLoad(W(HostPath(4)));
    if (paused) {
      EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 17u);
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(root_.Uninit());
    const auto took = std::chrono::steady_clock::now() - start;
    // At most the step in progress is finished: far less than the whole queue, never a hang.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 0u);
    EXPECT_FALSE(root_.PreloaderForTesting().IsRunning());

    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
    packId_ = root_.Mount(W(dir_ / u"data.kaz"), KAZ_TEXT("\\game"), nullptr, 0, true);
    ASSERT_NE(packId_, 0u);
    ASSERT_NE(root_.Mount(W(dir_ / u"many.kaz"), KAZ_TEXT("\\many"), nullptr, 0, true), 0u);
  }
  // The restarted worker reads ahead again.
  root_.PreLoad(W(HostPath(0)));
  ASSERT_TRUE(WorkerDrained(root_));
  EXPECT_EQ(CachedPages(0), PageCount(0));
}

}  // namespace
}  // namespace kaz
