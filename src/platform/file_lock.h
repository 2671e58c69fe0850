// Exclusive locks that keep a native file for one holder at a time, across objects of one
// process and across processes.
//
// The lock is the system's own: an open-file-description lock (POSIX) or a byte-range lock
// (Windows) on one byte at offset 2^62 of the file, far beyond any real data, taken through a
// handle of its own. It belongs to the FileLock object, not to the process or the thread, so two
// objects in one process exclude each other. The system drops it when the holder's handle closes,
// also when the process dies: a crash never leaves a file locked. The lock keeps no open of the
// file from reading or writing its data: on Windows the locked byte lies beyond any data, and the
// lock's handle reads only and shares reading, writing and deleting, so it is in the way only of
// an open that shares no reading (OpenNativeFile always shares it), and the holder may rename or
// remove the file while it holds the lock. On POSIX the handle needs write permission on the file
// and is closed on exec; a child process forked without exec shares the lock until it exits.
#pragma once

#include <cstdint>
#include <string>

namespace kaz::platform {

enum class FileLockResult {
  kAcquired,     // the lock is this object's now
  kHeld,         // another FileLock, in this process or another, holds it
  kUnavailable,  // the file cannot be opened for locking (missing, no write permission on POSIX)
                 // or its file system offers no locks; the caller goes on unlocked
};

// One lock on one file at a time. Not copyable; not thread-safe (its holder serialises its use).
// Whether a file can be replaced by another (ReplaceNativeFile onto it) while a FileLock holds it.
// POSIX: yes. Windows: no, a name with an open handle cannot be renamed over, so a holder that
// replaces its file releases the lock just before (a writer that slips in then keeps the name
// open, and the replace fails as a whole).
bool CanReplaceLockedFile();

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();  // releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Tries once, without waiting, to lock the file at `path` (the library's Windows-form path,
  // see file.h) exclusively. A lock held by this object is released first.
  FileLockResult TryLock(const std::u16string& path);
  void Unlock();
  bool IsLocked() const { return handle_ != 0; }
  // The path of the held lock ("" when none).
  const std::u16string& Path() const { return path_; }

 private:
  uintptr_t handle_ = 0;  // fd + 1 (POSIX) or the HANDLE (Windows); 0 when unlocked
  std::u16string path_;
};

}  // namespace kaz::platform
