// Reads of one root on many host threads while other threads change the root: handles closed
// under running reads, the root being read unmounted and mounted again, other roots mounted and
// unmounted, writes into a second pack, preloads. Run under ThreadSanitizer this must stay silent;
// every successful read must be byte-identical to the source, and a read whose handle went away
// must fail as a read of an unknown handle does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/root_test_util.h"
#include "support/host_text.h"
#include "support/zip_writer.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using test::Content;

struct FileKind {
  const char16_t* name;
  int32_t filter;  // -1: stored as is
  uint32_t slice;
  uint32_t size;
};

// Every filter, unsliced and sliced (slices below, at and above a cache page), and an empty file.
const FileKind kFiles[] = {
    {u"plain", -1, 0, 30000},        {u"plain_page", -1, 0, 4096},
    {u"zlib", 1, 0, 70000},          {u"zlib_sliced", 1, 4096, 100000},
    {u"zlib_wide", 1, 12288, 20000}, {u"lzma", 2, 0, 50000},
    {u"lzma_sliced", 2, 65536, 200001}, {u"aes", 3, 0, 4097},
    {u"aes_sliced", 3, 8192, 50000}, {u"empty", 1, 0, 0},
};
constexpr uint32_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

std::vector<uint8_t> FileContent(uint32_t i) { return Content(kFiles[i].size, 100 + i); }

class RootReadConcurrencyTest : public test::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    const uint32_t id = CreatePack(u"read.kaz", u"\\build");
    ASSERT_NE(id, 0u);
    for (uint32_t i = 0; i < kFileCount; ++i) {
      ASSERT_TRUE(AddFile(id, std::u16string(u"d\\") + kFiles[i].name, FileContent(i),
                          kFiles[i].filter, kFiles[i].slice))
          << i << " code " << root_.GetLastError();
    }
    ASSERT_TRUE(root_.Unmount(id));
    std::filesystem::create_directories(dir_.native() + "/native");
  }

  static std::u16string PathOf(const std::u16string& mount, uint32_t i) {
    return mount + u"\\d\\" + kFiles[i].name;
  }
};

// What the threads found wrong; the test fails on any of it.
struct Faults {
  std::atomic<int> wrongBytes{0};
  std::atomic<int> wrongFailure{0};  // a failure where none can occur
  std::atomic<int> failedReadDelivered{0};
};

// Checked readers keep their handles for the whole run, so that no handle number they use is
// closed and handed out again while they use it; their every result must be that of one thread.
// Victim readers open short-lived handles that another thread closes under them, or that an
// unmount takes away: their reads may fail (then delivering nothing), and a number they keep
// using after losing it may belong to another victim's open by then, so their bytes are not
// compared.
TEST_F(RootReadConcurrencyTest, SameAndDifferentFilesWhileTheRootChanges) {
  for (const uint32_t cacheLimit : {KAZHelper::kDefaultCacheLimit, 0u, 64u * 1024u}) {
    SCOPED_TRACE(cacheLimit);
    root_.SetCacheLimit(cacheLimit);
    const std::u16string pack = dir_ / u"read.kaz";
    const uint32_t second = CreatePack(u"write.kaz", u"\\w");
    ASSERT_NE(second, 0u);
    const auto stable = Content(40000, 7);
    ASSERT_TRUE(AddFile(second, u"stable", stable, 1, 4096));
    const uint32_t mainId = root_.Mount(support::ToHost(pack), KAZ_TEXT("\\game"), nullptr, 0, true);
    ASSERT_NE(mainId, 0u);
    std::atomic<uint32_t> victimId{root_.Mount(support::ToHost(pack), KAZ_TEXT("\\victim"), nullptr, 0, true)};
    ASSERT_NE(victimId.load(), 0u);

    constexpr int kChecked = 6;
    constexpr int kVictims = 3;
    std::atomic<uint32_t> victimSlots[kVictims];
    for (auto& v : victimSlots) v = 0;
    std::atomic<int> checkedRunning{kChecked};
    Faults faults;
    // The long-lived handles are opened before any handle is closed under a victim.
    std::vector<std::vector<uint32_t>> checkedFiles(kChecked);
    std::vector<std::vector<uint32_t>> checkedHandles(kChecked);
    for (int t = 0; t < kChecked; ++t) {
      // Even threads share three files; odd ones have a handle on every file.
      for (uint32_t i = 0; i < kFileCount; ++i) {
        if (t % 2 == 1 || (i >= 2 && i < 5)) checkedFiles[t].push_back(i);
      }
      for (const uint32_t i : checkedFiles[t]) {
        checkedHandles[t].push_back(root_.OpenFile(support::ToHost(PathOf(u"\\game", i))));
        ASSERT_NE(checkedHandles[t].back(), 0u);
      }
    }
    const uint32_t stableHandle = root_.OpenFile(KAZ_TEXT("\\w\\stable"));
    ASSERT_NE(stableHandle, 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < kChecked; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(1000 + t);
        const std::vector<uint32_t>& files = checkedFiles[t];
        const std::vector<uint32_t>& handles = checkedHandles[t];
        std::vector<uint8_t> buf(70000);
        for (int n = 0; n < 150; ++n) {
          const size_t k = rng() % files.size();
          const uint32_t i = files[k];
          const uint32_t h = handles[k];
          const auto expected = FileContent(i);
          const uint32_t at = expected.empty() ? 0 : rng() % expected.size();
          const uint32_t want = 1 + rng() % 66000;
          uint32_t got = 0;
          if (root_.GetFileSize(h) != static_cast<int32_t>(expected.size()) ||
              root_.SeekFile(h, static_cast<int32_t>(at), 0) != static_cast<int32_t>(at) ||
              !root_.ReadFile(h, buf.data(), want, &got)) {
            ADD_FAILURE() << "file " << i << " at " << at << " want " << want;
            ++faults.wrongFailure;
            continue;
          }
          const uint32_t end = std::min<uint32_t>(at + want, static_cast<uint32_t>(expected.size()));
          if (got != end - at ||
              (got != 0 && std::memcmp(buf.data(), expected.data() + at, got) != 0)) {
            ADD_FAILURE() << "file " << i << " at " << at << " want " << want << " got " << got;
            ++faults.wrongBytes;
          }
          if (n % 10 == 0) {
            FileInfo info;
            KAZFindHandle find = root_.FindFirstChild(KAZ_TEXT("\\game\\d"), &info);
            uint32_t children = find != nullptr ? 1 : 0;
            while (find != nullptr && root_.FindNextChild(find, &info)) ++children;
            if (find == nullptr || !root_.FindClose(find) || children != kFileCount) {
              ++faults.wrongFailure;
            }
          }
        }
        for (const uint32_t h : handles) {
          if (!root_.CloseFile(h)) ++faults.wrongFailure;
        }
        --checkedRunning;
      });
    }
    const auto running = [&] { return checkedRunning.load() > 0; };
    for (int v = 0; v < kVictims; ++v) {
      threads.emplace_back([&, v] {
        std::mt19937 rng(77 + v);
        std::vector<uint8_t> buf(70000);
        while (running()) {
          const uint32_t i = rng() % kFileCount;
          const uint32_t h = root_.OpenFile(support::ToHost(PathOf(v == 0 ? u"\\game" : u"\\victim", i)));
          if (h == 0) continue;  // the victim root is being mounted again
          victimSlots[v] = h;
          for (int r = 0; r < 3; ++r) {
            uint32_t got = 0;
            root_.SeekFile(h, static_cast<int32_t>(rng() % 60000), 0);
            if (!root_.ReadFile(h, buf.data(), 1 + rng() % 66000, &got) && got != 0) {
              ++faults.failedReadDelivered;
            }
          }
          if (victimSlots[v].exchange(0) == h) root_.CloseFile(h);
        }
      });
    }
    // Closes handles that the victims are using.
    threads.emplace_back([&] {
      std::mt19937 rng(7);
      while (running()) {
        const uint32_t h = victimSlots[rng() % kVictims].exchange(0);
        if (h != 0) root_.CloseFile(h);  // may be gone already: an unmount closed it
        std::this_thread::yield();
      }
    });
    // Unmounts the victim root while it is read and mounts it again.
    threads.emplace_back([&] {
      while (running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (!root_.Unmount(victimId.exchange(0))) ++faults.wrongFailure;
        victimId = root_.Mount(support::ToHost(pack), KAZ_TEXT("\\victim"), nullptr, 0, true);
        if (victimId.load() == 0) ++faults.wrongFailure;
      }
    });
    // Mounts and unmounts other roots, preloads, and writes into the second pack.
    threads.emplace_back([&] {
      for (int n = 0; n < 26; ++n) {
        const uint32_t m = root_.Mount(KAZ_TEXT("native"), KAZ_TEXT("\\other"), nullptr, 0, true);
        const uint32_t p = root_.Mount(support::ToHost(pack), KAZ_TEXT("\\copy"), nullptr, 0, true);
        if (m == 0 || p == 0) ++faults.wrongFailure;
        root_.PreLoad(support::ToHost(PathOf(u"\\copy", n % kFileCount)));
        root_.PreLoad(support::ToHost(PathOf(u"\\game", n % kFileCount)));
        if (m != 0 && !root_.Unmount(m)) ++faults.wrongFailure;
        if (p != 0 && !root_.Unmount(p)) ++faults.wrongFailure;
        const std::u16string name = u"new" + std::u16string(1, static_cast<char16_t>(u'a' + n));
        if (!AddFile(second, name, Content(3000 + n, n), n % 3, n % 2 ? 4096 : 0)) {
          ++faults.wrongFailure;
        }
      }
    });
    // Reads the second pack while it is written.
    threads.emplace_back([&] {
      const uint32_t h = stableHandle;
      std::vector<uint8_t> buf(stable.size());
      std::mt19937 rng(3);
      while (running()) {
        const uint32_t at = rng() % static_cast<uint32_t>(stable.size());
        uint32_t got = 0;
        if (root_.SeekFile(h, static_cast<int32_t>(at), 0) != static_cast<int32_t>(at) ||
            !root_.ReadFile(h, buf.data(), static_cast<uint32_t>(buf.size()), &got)) {
          ++faults.wrongFailure;
        } else if (got != stable.size() - at || std::memcmp(buf.data(), stable.data() + at, got) != 0) {
          ++faults.wrongBytes;
        }
      }
      if (!root_.CloseFile(h)) ++faults.wrongFailure;
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(faults.wrongBytes.load(), 0);
    EXPECT_EQ(faults.wrongFailure.load(), 0);
    EXPECT_EQ(faults.failedReadDelivered.load(), 0);
    for (int n = 0; n < 26; ++n) {
      const std::u16string name = u"\\w\\new" + std::u16string(1, static_cast<char16_t>(u'a' + n));
      bool ok = false;
      EXPECT_EQ(ReadAll(name, &ok), Content(3000 + n, n)) << n;
      EXPECT_TRUE(ok) << n;
    }
    ASSERT_TRUE(root_.Unmount(mainId));
    ASSERT_TRUE(root_.Unmount(victimId.load()));
    ASSERT_TRUE(root_.Unmount(second));
    std::filesystem::remove(dir_.native() + "/write.kaz");
  }
}

// A close that meets a read in flight on its handle waits for it: the read delivers every byte,
// and every read after the close fails as one of an unknown handle, with nothing delivered.
TEST_F(RootReadConcurrencyTest, CloseDuringAReadWaitsAndLaterReadsFailAsUnknown) {
  root_.SetCacheLimit(0);  // every read decodes
  const uint32_t id = root_.Mount(support::ToHost(dir_ / u"read.kaz"), KAZ_TEXT("\\game"), nullptr, 0, true);
  ASSERT_NE(id, 0u);
  for (const uint32_t i : {5u, 6u, 3u}) {  // lzma, lzma_sliced, zlib_sliced
    SCOPED_TRACE(i);
    const auto expected = FileContent(i);
    for (int round = 0; round < 20; ++round) {
      const uint32_t h = root_.OpenFile(support::ToHost(PathOf(u"\\game", i)));
      ASSERT_NE(h, 0u);
      std::vector<uint8_t> buf(expected.size());
      std::atomic<bool> started{false};
      bool readOk = false;
      uint32_t got = 0;
      std::thread reader([&] {
        started = true;
        readOk = root_.ReadFile(h, buf.data(), static_cast<uint32_t>(buf.size()), &got);
      });
      while (!started) std::this_thread::yield();
      const bool closed = root_.CloseFile(h);
      reader.join();
      EXPECT_TRUE(closed);
      // Either the read ran first and is whole, or the close came first and it failed cleanly.
      if (readOk) {
        EXPECT_EQ(got, expected.size());
        EXPECT_EQ(buf, expected);
      } else {
        EXPECT_EQ(got, 0u);
      }
      uint32_t after = 0xDEAD;
      EXPECT_FALSE(root_.ReadFile(h, buf.data(), 10, &after));
      EXPECT_EQ(root_.GetLastError(), InvalidArgument);
      EXPECT_EQ(root_.SeekFile(h, 0, 0), -1);
    }
  }
  ASSERT_TRUE(root_.Unmount(id));
}

// Reads that follow each other without a pause on several threads do not hold off a write into
// the pack they read: the write waits only for the reads in flight, and reads after it see it.
TEST_F(RootReadConcurrencyTest, SteadyReadsOfAPackDoNotStarveAWriteIntoIt) {
  const uint32_t id = CreatePack(u"busy.kaz", u"\\busy");
  ASSERT_NE(id, 0u);
  const auto content = Content(4096, 11);
  ASSERT_TRUE(AddFile(id, u"r", content, -1, 0));
  constexpr int kReaders = 8;
  // Enough reads that the write, waiting only for reads in flight, ends long before they would.
  constexpr int kMaxReads = 100000;
  std::atomic<bool> written{false};
  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  std::atomic<int> ranOut{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      const uint32_t h = root_.OpenFile(KAZ_TEXT("\\busy\\r"));
      std::vector<uint8_t> buf(content.size());
      int n = 0;
      for (; n < kMaxReads && !written.load(); ++n) {
        uint32_t got = 0;
        if (root_.SeekFile(h, 0, 0) != 0 || !root_.ReadFile(h, buf.data(), 4096, &got) ||
            got != 4096 || buf != content) {
          ++wrong;
        }
        if (n == 10) ++started;
      }
      if (n == kMaxReads) ++ranOut;
      if (!root_.CloseFile(h)) ++wrong;
    });
  }
  while (started.load() < kReaders && ranOut.load() == 0) std::this_thread::yield();
  const auto added = Content(5000, 12);
  EXPECT_TRUE(AddFile(id, u"added", added, 1, 0));
  written = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ranOut.load(), 0) << "the write waited until the readers ran out of reads";
  bool ok = false;
  EXPECT_EQ(ReadAll(u"\\busy\\added", &ok), added);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(root_.Unmount(id));
}

// What a copy's progress callback reads through the root.
class ReadingProgress : public CopyProgress {
 public:
  ReadingProgress(KAZHelper& root, uint32_t handle, uint32_t size)
      : root_(root), handle_(handle), bytes(size) {}
  void OnCopyBegin(int32_t) override {}
  void OnCopyFile(int32_t, const KAZ_WCHAR*, uint32_t) override {
    uint32_t got = 0;
    ++calls;
    readOk = root_.SeekFile(handle_, 0, 0) == 0 &&
             root_.ReadFile(handle_, bytes.data(), static_cast<uint32_t>(bytes.size()), &got) &&
             got == bytes.size();
  }
  void OnCopyEnd(bool) override {}

  KAZHelper& root_;
  uint32_t handle_;
  std::vector<uint8_t> bytes;
  int calls = 0;
  bool readOk = false;
};

// The thread that copies into a pack keeps other threads' reads of it out until the copy ends;
// its own progress callback may still read the pack through the root.
TEST_F(RootReadConcurrencyTest, CopyProgressCallbackReadsThePackBeingCopiedInto) {
  const uint32_t id = CreatePack(u"own.kaz", u"\\own");
  ASSERT_NE(id, 0u);
  const auto content = Content(20000, 5);
  ASSERT_TRUE(AddFile(id, u"src", content, 1, 4096));
  const uint32_t h = root_.OpenFile(KAZ_TEXT("\\own\\src"));
  ASSERT_NE(h, 0u);
  ReadingProgress progress(root_, h, static_cast<uint32_t>(content.size()));
  ASSERT_TRUE(root_.CopyFiles(id, KAZ_TEXT("\\src"), id, KAZ_TEXT("\\dst"), &progress));
  EXPECT_EQ(progress.calls, 1);
  EXPECT_TRUE(progress.readOk);
  EXPECT_EQ(progress.bytes, content);
  EXPECT_TRUE(root_.CloseFile(h));
  bool ok = false;
  EXPECT_EQ(ReadAll(u"\\own\\dst", &ok), content);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(root_.Unmount(id));
}

// A pack inside a ZIP archive read on several threads at once: each read is positioned on its own.
TEST_F(RootReadConcurrencyTest, PackInsideZipReadOnManyThreads) {
  ASSERT_TRUE(dir_.WriteFile("p.zip", support::BuildZip({support::ZipEntry{"readme.txt", std::vector<uint8_t>(999, 'x')},
                                                         support::ZipEntry{"read.kaz", dir_.ReadFile("read.kaz")}})));
  root_.SetCacheLimit(0);
  const uint32_t id = root_.Mount(support::ToHost(dir_ / u"p.zip:read.kaz"), KAZ_TEXT("\\z"), nullptr, 0, true);
  ASSERT_NE(id, 0u) << root_.GetLastError();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 15; ++n) {
        const uint32_t i = static_cast<uint32_t>(t + n) % kFileCount;
        bool ok = false;
        if (ReadAll(PathOf(u"\\z", i), &ok) != FileContent(i) || !ok) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(root_.Unmount(id));
}

}  // namespace
}  // namespace kaz

namespace kaz {
namespace {

// A handle of the preload worker that an unmount closed may be handed out again to the host; the
// worker's seek, read and close of its old number must then leave the host's handle alone.
TEST_F(RootReadConcurrencyTest, PreloadWorkerLeavesAHandleNumberGivenToTheHostAlone) {
  const std::u16string pack = dir_ / u"read.kaz";
  const uint32_t first = root_.Mount(support::ToHost(pack), KAZ_TEXT("\\a"), nullptr, 0, true);
  const uint32_t second = root_.Mount(support::ToHost(pack), KAZ_TEXT("\\b"), nullptr, 0, true);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  IPreloadHost& worker = root_;
  const uint32_t stale = worker.OpenForPreload(PathOf(u"\\a", 0));
  ASSERT_NE(stale, 0u);
  ASSERT_TRUE(root_.Unmount(first));
  const uint32_t host = root_.OpenFile(support::ToHost(PathOf(u"\\b", 3)));
  ASSERT_EQ(host, stale);  // the number is handed out again
  const auto expected = FileContent(3);
  ASSERT_EQ(root_.SeekFile(host, 1000, 0), 1000);
  std::vector<uint8_t> buf(5000);
  uint32_t got = 0;
  EXPECT_EQ(worker.SeekForPreload(stale, 9000), -1);
  EXPECT_FALSE(worker.ReadForPreload(stale, buf.data(), 100, &got));
  EXPECT_FALSE(worker.CloseForPreload(stale));
  ASSERT_TRUE(root_.ReadFile(host, buf.data(), static_cast<uint32_t>(buf.size()), &got));
  ASSERT_EQ(got, buf.size());
  EXPECT_EQ(0, std::memcmp(buf.data(), expected.data() + 1000, buf.size()));
  EXPECT_TRUE(root_.CloseFile(host));
  // A handle the worker still owns is its own to use and close.
  const uint32_t own = worker.OpenForPreload(PathOf(u"\\b", 0));
  ASSERT_NE(own, 0u);
  EXPECT_EQ(worker.SeekForPreload(own, 10), 10);
  EXPECT_TRUE(worker.ReadForPreload(own, buf.data(), 100, &got));
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(0, std::memcmp(buf.data(), FileContent(0).data() + 10, 100));
  EXPECT_TRUE(worker.CloseForPreload(own));
  ASSERT_TRUE(root_.Unmount(second));
}

}  // namespace
}  // namespace kaz
