#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/file.h"
#include "platform/test_temp_dir.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

constexpr char kHoldVariable[] = "KAZ_TEST_FILE_LOCK_HOLD";

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Waits (bounded) until `path` exists: the child's sign that it holds its lock.
bool WaitForFile(const std::u16string& path) {
  for (int i = 0; i < 6000; ++i) {
    if (NativePathExists(path)) return true;
    support::SleepMilliseconds(10);
  }
  return false;
}

// A lock of a process that ended may be dropped a moment after the process is gone (Windows).
FileLockResult TryLockSoon(FileLock* lock, const std::u16string& path) {
  FileLockResult result = lock->TryLock(path);
  for (int i = 0; i < 200 && result == FileLockResult::kHeld; ++i) {
    support::SleepMilliseconds(10);
    result = lock->TryLock(path);
  }
  return result;
}

TEST(FileLock, OneHolderAtATimeWithinAProcess) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string path = dir / u"a.kaz";
  ASSERT_TRUE(support::WriteWholeFile(path, Bytes(100, 1)));

  FileLock first, second;
  EXPECT_EQ(first.TryLock(path), FileLockResult::kAcquired);
  EXPECT_TRUE(first.IsLocked());
  EXPECT_EQ(first.Path(), path);
  EXPECT_EQ(second.TryLock(path), FileLockResult::kHeld);
  EXPECT_FALSE(second.IsLocked());
  first.Unlock();
  EXPECT_FALSE(first.IsLocked());
  EXPECT_EQ(second.TryLock(path), FileLockResult::kAcquired);
  {
    FileLock third;
    EXPECT_EQ(third.TryLock(path), FileLockResult::kHeld);
  }
  // Taking a lock on another file lets go of the first.
  const std::u16string other = dir / u"b.kaz";
  ASSERT_TRUE(support::WriteWholeFile(other, Bytes(10, 2)));
  EXPECT_EQ(second.TryLock(other), FileLockResult::kAcquired);
  EXPECT_EQ(first.TryLock(path), FileLockResult::kAcquired);
  // Destruction releases.
  {
    FileLock scoped;
    ASSERT_EQ(scoped.TryLock(other), FileLockResult::kHeld);
    second.Unlock();
    ASSERT_EQ(scoped.TryLock(other), FileLockResult::kAcquired);
  }
  EXPECT_EQ(second.TryLock(other), FileLockResult::kAcquired);
}

TEST(FileLock, MissingFileOrDirectoryIsUnavailable) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  FileLock lock;
  EXPECT_EQ(lock.TryLock(dir / u"missing.kaz"), FileLockResult::kUnavailable);
  EXPECT_EQ(lock.TryLock(u""), FileLockResult::kUnavailable);
  EXPECT_EQ(lock.TryLock(dir.path()), FileLockResult::kUnavailable);
  EXPECT_FALSE(lock.IsLocked());
}

// The lock keeps no other opener from the file's data, and its holder may rename and remove it.
TEST(FileLock, LeavesDataOpenToOthers) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string path = dir / u"a.kaz";
  const std::vector<uint8_t> content = Bytes(5000, 3);
  ASSERT_TRUE(support::WriteWholeFile(path, content));
  FileLock lock;
  ASSERT_EQ(lock.TryLock(path), FileLockResult::kAcquired);

  NativeFile f = OpenNativeFile(path, true, true, kNativeOpenExisting);
  ASSERT_NE(f, kNoNativeFile);
  std::vector<uint8_t> got(content.size() + 10);
  uint32_t n = 0;
  ASSERT_TRUE(ReadNativeFile(f, got.data(), static_cast<uint32_t>(got.size()), &n));
  ASSERT_EQ(n, content.size());
  got.resize(n);
  EXPECT_EQ(got, content);
  // Writing at the end grows the file; a read far out reads nothing instead of failing.
  const uint8_t more[3] = {9, 8, 7};
  ASSERT_TRUE(WriteNativeFile(f, more, 3, &n));
  EXPECT_EQ(n, 3u);
  uint8_t far[4];
  EXPECT_TRUE(ReadNativeFileAt(f, (uint64_t{1} << 40), far, 4, &n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(CloseNativeFile(f));
  NativeStatus status;
  ASSERT_TRUE(GetNativeStatus(path, &status));
  EXPECT_EQ(status.size, content.size() + 3);

  const std::u16string moved = dir / u"a.old";
  ASSERT_TRUE(RenameNativeFile(path, moved));
  EXPECT_TRUE(RemoveNativeFile(moved));
  lock.Unlock();
  EXPECT_FALSE(NativePathExists(moved));
}

// The body of the child process of the next test: holds the lock until it is killed.
TEST(FileLockChild, DISABLED_HoldsLock) {
  const char* path = std::getenv(kHoldVariable);
  ASSERT_NE(path, nullptr);
  const std::u16string pack = FromNativePath(path);
  FileLock lock;
  ASSERT_EQ(lock.TryLock(pack), FileLockResult::kAcquired);
  ASSERT_TRUE(support::WriteWholeFile(pack + u".ready", {1}));
  support::SleepMilliseconds(120000);  // killed long before
}

TEST(FileLock, HeldAcrossProcessesAndDroppedWhenTheHolderDies) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string path = dir / u"a.kaz";
  ASSERT_TRUE(support::WriteWholeFile(path, Bytes(100, 4)));
  support::ChildProcess child;
  ASSERT_TRUE(child.Start("FileLockChild.DISABLED_HoldsLock", kHoldVariable, ToNativePath(path)));
  ASSERT_TRUE(WaitForFile(path + u".ready"));

  FileLock lock;
  EXPECT_EQ(lock.TryLock(path), FileLockResult::kHeld);
  child.Kill();
  EXPECT_EQ(TryLockSoon(&lock, path), FileLockResult::kAcquired);
}

}  // namespace
}  // namespace kaz::platform
