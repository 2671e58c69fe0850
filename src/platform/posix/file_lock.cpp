// FileLock on POSIX: an open-file-description lock (F_OFD_SETLK, Linux), else flock. Both
// belong to the open file description, so two opens in one process exclude each other, and
// both are dropped when the last descriptor of it closes.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace kaz::platform {

namespace {

constexpr off_t kLockOffset = static_cast<off_t>(1) << 62;

// 0 locked, EAGAIN held elsewhere, another errno when the system cannot lock the file.
int LockDescriptor(int fd) {
#if defined(F_OFD_SETLK)
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kLockOffset;
  range.l_len = 1;
  range.l_pid = 0;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &range);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
#else
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return errno == EWOULDBLOCK ? EAGAIN : errno;
#endif
}

}  // namespace

bool CanReplaceLockedFile() { return true; }

FileLock::~FileLock() { Unlock(); }

FileLockResult FileLock::TryLock(const std::u16string& path) {
  Unlock();
  const std::string native = ToNativePath(path);
  if (native.empty() || path.find(u'\0') != std::u16string::npos) return FileLockResult::kUnavailable;
  int fd;
  // A write lock needs a descriptor open for writing.
  do {
    fd = ::open(native.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileLockResult::kUnavailable;
  const int error = LockDescriptor(fd);
  if (error != 0) {
    ::close(fd);
    return error == EAGAIN ? FileLockResult::kHeld : FileLockResult::kUnavailable;
  }
  handle_ = static_cast<uintptr_t>(fd) + 1;
  path_ = path;
  return FileLockResult::kAcquired;
}

void FileLock::Unlock() {
  if (handle_ == 0) return;
  // Closing the only descriptor of the description drops its lock.
  ::close(static_cast<int>(handle_ - 1));
  handle_ = 0;
  path_.clear();
}

}  // namespace kaz::platform
