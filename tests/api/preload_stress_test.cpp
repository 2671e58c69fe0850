// Host threads read continuously while the worker preloads and file sets are recorded: every
// byte read must be right, every recording consistent. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/kaz_helper.h"
#include "api/sequence_test_util.h"
#include "foundation/log_capture.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace seqtest;

struct PackFile {
  std::u16string path;
  int32_t filter;
  uint32_t slice;
  uint32_t size;
};

std::vector<PackFile> Files() {
  std::vector<PackFile> files;
  const int32_t filters[] = {-1, 1, 3, 1};
  const uint32_t slices[] = {0, 0, 0, 16384};
  for (uint32_t i = 0; i < 12; ++i) {
    const uint32_t size = i == 5 ? (3u << 19) : 5000 + i * 47000;  // one of 1.5 MiB: two steps
    files.push_back({u"\\d" + std::u16string(1, u'0' + i % 3) + u"\\f" + std::u16string(1, u'a' + i),
                     filters[i % 4], slices[i % 4], size});
  }
  return files;
}

TEST(PreloadStress, ReadersWorkerAndRecordersTogether) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  ScopedCurrentDirectory cwd(dir.native());
  KAZHelper root;
  // A small cache, so that preloads and reads keep evicting each other and fetching again.
  ASSERT_TRUE(root.Init(2u << 20));
  ASSERT_TRUE(root.SetWorkDirectory(W(dir.path())));
  const std::vector<PackFile> files = Files();
  std::vector<std::vector<uint8_t>> contents;
  {
    const uint32_t id = CreatePack(root, dir / u"stress.kaz", u"\\build");
    ASSERT_NE(id, 0u);
    for (size_t i = 0; i < files.size(); ++i) {
      contents.push_back(Content(files[i].size, static_cast<uint32_t>(i)));
      ASSERT_TRUE(AddFile(root, id, files[i].path, contents[i], files[i].filter, files[i].slice));
    }
    ASSERT_TRUE(root.Unmount(id));
  }
  ASSERT_NE(root.Mount(W(dir / u"stress.kaz"), KAZ_TEXT("\\s"), nullptr, 0, true), 0u);
  std::set<uint32_t> validIndices;
  for (const auto& f : files) validIndices.insert(FileIndexOf(root, u"\\s" + f.path));

  test::LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> reads{0}, mismatches{0}, failures{0};
  auto reader = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> buffer;
    while (!stop) {
      const size_t i = rng() % files.size();
      const uint32_t h = root.OpenFile(W(u"\\s" + files[i].path));
      if (h == 0) {
        ++failures;
        continue;
      }
      const uint32_t size = files[i].size;
      const uint32_t at = rng() % size;
      const uint32_t count = 1 + rng() % std::min<uint32_t>(size - at, 300000);
      buffer.resize(count);
      uint32_t got = 0;
      if (root.SeekFile(h, static_cast<int32_t>(at), kFromStart) != static_cast<int32_t>(at) ||
          !root.ReadFile(h, buffer.data(), count, &got) || got != count) {
        ++failures;
      } else if (std::memcmp(buffer.data(), contents[i].data() + at, count) != 0) {
        ++mismatches;
      }
      root.CloseFile(h);
      ++reads;
    }
  };
  std::atomic<size_t> mostPending{0};
  auto preloader = [&] {
    size_t i = 0;
    while (!stop) {
      root.PreLoad(W(u"\\s" + files[i++ % files.size()].path));
      const size_t pending = root.PreloaderForTesting().PendingRequests();
      if (pending > mostPending) mostPending = pending;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) threads.emplace_back(reader, 1000 + t);
  threads.emplace_back(preloader);

  // Failures here are counted, not asserted, so that the threads are always joined.
  uint32_t setsWritten = 0, recorderFailures = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // At least eight sets, however slowly the threads are scheduled (valgrind runs them one at a time).
  for (uint32_t k = 1; k <= 8 || std::chrono::steady_clock::now() < end; ++k) {
    const uint32_t set = k % 4 + 1;
    if (!root.BeginLoadFileSet(set)) ++recorderFailures;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (root.EndLoadFileSet(set)) {
      ++setsWritten;
    } else {
      ++recorderFailures;
    }
    if (k % 8 == 0 && !root.OutputSequenceFile(W(u"seq.bin"))) ++recorderFailures;
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(mostPending.load(), 0u);  // the worker had work while the readers ran
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_GT(setsWritten, 4u);
  EXPECT_EQ(recorderFailures, 0u);
  EXPECT_TRUE(log.Lines().empty()) << "a preload or a read failed";

  // The recordings name files of the pack only, each at most once per group.
  for (uint32_t set = 1; set <= 4; ++set) {
    std::vector<Group> groups;
    ASSERT_TRUE(ParseSequence(dir.ReadFile("KAZ_FILE_SET_" + std::to_string(set) + ".bin"), &groups));
    for (const Group& g : groups) {
      for (uint32_t index : g.indices) EXPECT_EQ(validIndices.count(index), 1u);
    }
  }
  ASSERT_TRUE(root.OutputSequenceFile(W(u"seq.bin")));
  std::vector<Group> groups;
  ASSERT_TRUE(ParseSequence(dir.ReadFile("seq.bin"), &groups));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(std::set<uint32_t>(groups[0].indices.begin(), groups[0].indices.end()), validIndices);
  EXPECT_EQ(groups[0].indices.size(), validIndices.size());

  // Shutting down with the worker busy ends cleanly.
  for (const auto& f : files) root.PreLoad(W(u"\\s" + f.path));
  EXPECT_TRUE(root.Uninit());
  EXPECT_EQ(root.PreloaderForTesting().PendingRequests(), 0u);
}

}  // namespace
}  // namespace kaz
