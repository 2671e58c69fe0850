// The preload worker against a scripted host.
#include "cache/file_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/preload_host.h"

namespace kaz {
namespace {

// A host with files of fixed sizes; records every read as (path, offset, count).
class ScriptedHost : public IPreloadHost {
 public:
  struct Read {
    std::u16string path;
    int32_t offset;
    uint32_t count;
  };

  void AddFile(const std::u16string& path, uint32_t size) {
    // The loader's worker calls the host while the test thread polls it, so every method holds mu_
    // for its whole body.
    std::lock_guard<std::mutex> hold(mu_);
    sizes_[path] = size;
  }
  std::vector<Read> Reads() {
    std::lock_guard<std::mutex> hold(mu_);
    // The log is copied under the lock, so a test can index its copy while the worker goes on
    // appending.
    return reads_;
  }
  size_t OpenHandles() {
    std::lock_guard<std::mutex> hold(mu_);
    return open_.size();
  }

  uint32_t OpenForPreload(const std::u16string& path) override {
    std::lock_guard<std::mutex> hold(mu_);
    // Handle 0 means that the open failed. Handles come from a pre-increment of a counter that
    // starts at 0, so the first real one is 1.
    if (!sizes_.count(path)) return 0;
    open_[++nextHandle_] = {path, 0};
    return nextHandle_;
  }
  int32_t SeekForPreload(uint32_t handle, int32_t offset) override {
    std::lock_guard<std::mutex> hold(mu_);
    // at() throws for a handle that was not opened or is already closed, where operator[] would
    // quietly create an entry.
    open_.at(handle).second = offset;
    return offset;
  }
  bool ReadForPreload(uint32_t handle, void*, uint32_t count, uint32_t* bytesRead) override {
    std::lock_guard<std::mutex> hold(mu_);
    auto& [path, pos] = open_.at(handle);
    const uint32_t size = sizes_.at(path);
    // A position at or past the end leaves 0 bytes, which also keeps the unsigned subtraction from
    // wrapping. With size 2621440 and position 2097152, 524288 bytes are left.
    const uint32_t left = static_cast<uint32_t>(pos) < size ? size - pos : 0;
    *bytesRead = count < left ? count : left;
    // The log keeps the count that was asked for, not the count delivered, and includes reads that
    // deliver nothing. A superfluous step by the loader therefore shows up as an extra entry.
    reads_.push_back({path, pos, count});
    return true;
  }
  bool CloseForPreload(uint32_t handle) override {
    std::lock_guard<std::mutex> hold(mu_);
    open_.erase(handle);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::u16string, uint32_t> sizes_;
  std::map<uint32_t, std::pair<std::u16string, int32_t>> open_;
  std::vector<Read> reads_;
  uint32_t nextHandle_ = 0;
};

// Polls `done` for up to five seconds.
template <typename Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the final sleep, so a condition that came true during it still counts.
  return done();
}

TEST(FileLoader, ReadsInStepsOfOneMebibyteInArrivalOrder) {
  ScriptedHost host;
  host.AddFile(u"\\a", 2621440);  // 2.5 MiB
  host.AddFile(u"\\b", 100);
  FileLoader loader;
  // Queue before the worker starts so that the order is fixed.
  loader.AddRequest(u"\\a", 2621440);
  loader.AddRequest(u"\\b", 100);
  ASSERT_TRUE(loader.Start(&host));
  // Waiting for at least 4 lets a surplus read get through to the exact size check below, which
  // then reports it.
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() >= 4; }));
  ASSERT_TRUE(loader.Stop());
  const auto reads = host.Reads();
  ASSERT_EQ(reads.size(), 4u);
  const ScriptedHost::Read expected[] = {
      {u"\\a", 0, 1048576}, {u"\\a", 1048576, 1048576}, {u"\\a", 2097152, 524288}, {u"\\b", 0, 100}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reads[i].path, expected[i].path) << i;
    EXPECT_EQ(reads[i].offset, expected[i].offset) << i;
    EXPECT_EQ(reads[i].count, expected[i].count) << i;
  }
  // Both files must have been closed by the time Stop returns.
  EXPECT_EQ(host.OpenHandles(), 0u);
}

TEST(FileLoader, SamePathIsQueuedOnceWhilePendingAndAgainAfterCompletion) {
  ScriptedHost host;
  host.AddFile(u"\\Data\\X", 10);
  FileLoader loader;
  loader.AddRequest(u"\\Data\\X", 10);
  loader.AddRequest(u"\\data\\x", 10);  // ASCII case is folded
  // Counted before Start, while no worker can drain the queue.
  EXPECT_EQ(loader.PendingRequests(), 1u);
  ASSERT_TRUE(loader.Start(&host));
  // The host logs a read before the loader can finish the request. Without the wait for an empty
  // queue, the next AddRequest could meet the first one still pending and be merged into it.
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 1 && loader.PendingRequests() == 0; }));
  loader.AddRequest(u"\\Data\\X", 10);
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 2; }));
  ASSERT_TRUE(loader.Stop());
}

TEST(FileLoader, ShortenedFileDoesNotSpin) {
  ScriptedHost host;
  host.AddFile(u"\\short", 10);
  host.AddFile(u"\\next", 5);
  FileLoader loader;
  // At full length this would take three steps of 1048576, 1048576 and 902848 bytes. The host
  // delivers 10 bytes for the first, and the exact count of two reads below requires the worker to
  // give up the file there.
  loader.AddRequest(u"\\short", 3000000);  // the file is much shorter than requested
  loader.AddRequest(u"\\next", 5);
  ASSERT_TRUE(loader.Start(&host));
  ASSERT_TRUE(Eventually([&] { return loader.PendingRequests() == 0; }));
  ASSERT_TRUE(loader.Stop());
  const auto reads = host.Reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].path, u"\\short");
  EXPECT_EQ(reads[1].path, u"\\next");
}

TEST(FileLoader, MissingFileIsDroppedAndOthersContinue) {
  ScriptedHost host;
  host.AddFile(u"\\present", 7);
  FileLoader loader;
  loader.AddRequest(u"\\missing", 7);
  loader.AddRequest(u"\\present", 7);
  ASSERT_TRUE(loader.Start(&host));
  ASSERT_TRUE(Eventually([&] { return loader.PendingRequests() == 0; }));
  ASSERT_TRUE(loader.Stop());
  // The host returns handle 0 for the missing path, so no read of it can be logged.
  ASSERT_EQ(host.Reads().size(), 1u);
  EXPECT_EQ(host.Reads()[0].path, u"\\present");
}

TEST(FileLoader, PausedWorkerStartsNoStepUntilResumed) {
  ScriptedHost host;
  host.AddFile(u"\\f", 50);
  FileLoader loader;
  ASSERT_TRUE(loader.Start(&host));
  loader.Pause();
  loader.AddRequest(u"\\f", 50);
  // The absence of a read cannot be polled for, so the test gives the worker a fixed time in which
  // it could have started one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(host.Reads().empty());
  loader.Resume();
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 1; }));
  ASSERT_TRUE(loader.Stop());
}

TEST(FileLoader, PausesOfSeveralThreadsHoldTheWorkerUntilTheLastIsResumed) {
  ScriptedHost host;
  host.AddFile(u"\\f", 50);
  FileLoader loader;
  ASSERT_TRUE(loader.Start(&host));
  std::thread([&] { loader.Pause(); }).join();
  std::thread([&] { loader.Pause(); }).join();
  loader.AddRequest(u"\\f", 50);
  // One pause resumed on this thread, which paused nothing itself: the other still holds.
  loader.Resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(host.Reads().empty());
  std::thread([&] { loader.Resume(); }).join();
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 1; }));
  // A Resume without a pause left changes nothing.
  loader.Resume();
  loader.Pause();
  host.AddFile(u"\\g", 50);
  loader.AddRequest(u"\\g", 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.Reads().size(), 1u);
  loader.Resume();
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 2; }));
  ASSERT_TRUE(loader.Stop());
}

TEST(FileLoader, StopWithPendingRequestsEndsAndEmptiesTheQueue) {
  ScriptedHost host;
  FileLoader loader;
  ASSERT_TRUE(loader.Start(&host));
  loader.Pause();  // keep everything queued
  for (int i = 0; i < 100; ++i) {
    // Each path must be distinct, or the queue would merge them and the count would fall below
    // 100. The letter cycles through 26 values and the digit counts the cycles, so i = 27 gives
    // \\fileB1.
    loader.AddRequest(u"\\file" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          std::u16string(1, static_cast<char16_t>(u'0' + i / 26)),
                      1u << 20);
  }
  EXPECT_EQ(loader.PendingRequests(), 100u);
  ASSERT_TRUE(loader.Stop());
  EXPECT_FALSE(loader.IsRunning());
  EXPECT_EQ(loader.PendingRequests(), 0u);
  // A stopped loader can run again.
  host.AddFile(u"\\again", 1);
  // The loader was paused when it was stopped and Resume is not called, so the read below requires
  // that the pause does not carry over into the new run.
  ASSERT_TRUE(loader.Start(&host));
  loader.AddRequest(u"\\again", 1);
  ASSERT_TRUE(Eventually([&] { return host.Reads().size() == 1; }));
  ASSERT_TRUE(loader.Stop());
}

}  // namespace
}  // namespace kaz
