// FileLock on Windows: LockFileEx on one byte at 2^62 through a handle of its own. Byte-range
// locks belong to the handle, so two handles of one process exclude each other; they are
// mandatory, which is why the byte lies far beyond any data that is read or written.
#include "platform/file_lock.h"

#include "platform/win32/windows_api.h"

namespace kaz::platform {

bool CanReplaceLockedFile() { return false; }

FileLock::~FileLock() { Unlock(); }

FileLockResult FileLock::TryLock(const std::u16string& path) {
  Unlock();
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return FileLockResult::kUnavailable;
  // Reading access is enough to lock. Sharing everything keeps the handle out of the way of the
  // library's own opens (which share reading only) and lets the holder rename or remove the file.
  HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return FileLockResult::kUnavailable;
  OVERLAPPED at = {};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000u;  // 2^62
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_IO_PENDING
               ? FileLockResult::kHeld
               : FileLockResult::kUnavailable;
  }
  handle_ = reinterpret_cast<uintptr_t>(h);
  path_ = path;
  return FileLockResult::kAcquired;
}

void FileLock::Unlock() {
  if (handle_ == 0) return;
  // Unlocked first: a lock left to the close may stay a moment longer.
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at = {};
  at.OffsetHigh = 0x40000000u;
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  handle_ = 0;
  path_.clear();
}

}  // namespace kaz::platform
