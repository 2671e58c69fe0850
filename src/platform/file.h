// Native files and directories.
//
// Paths at this interface are the library's Windows-form UTF-16 paths. The POSIX backend turns
// them into native paths (see ToNativePath): backslashes become slashes and a leading drive
// prefix "X:" is dropped, so "C:\a\b" names "/a/b", "C:\" and "C:" name "/", and the
// drive-relative "C:a" names "a" below the current directory. Native names are UTF-8.
// On Windows the native path is the path itself: drive letters, "\" and "/" keep their meaning
// and the system compares names without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kaz::platform {

// An open native file; 0 means none. Fits the library's 32-bit file handles (POSIX: fd + 1).
using NativeFile = uint32_t;
constexpr NativeFile kNoNativeFile = 0;

// Creation dispositions (the Windows values).
enum : uint32_t { kNativeCreateNew = 1, kNativeCreateAlways = 2, kNativeOpenExisting = 3 };
// Seek origins.
enum : uint32_t { kNativeSeekBegin = 0, kNativeSeekCurrent = 1, kNativeSeekEnd = 2 };
// Windows attribute bits. On POSIX only read-only, directory and normal are kept: read-only is
// "no write permission bit"; a hidden (or archive, system) bit is accepted by
// SetNativeAttributes but not stored, and never reported. On Windows every bit is the file's
// own (a new file usually reports archive, 0x20, rather than normal).
enum : uint32_t {
  kNativeAttrReadOnly = 0x1,
  kNativeAttrHidden = 0x2,
  kNativeAttrDirectory = 0x10,
  kNativeAttrArchive = 0x20,
  kNativeAttrNormal = 0x80,
  kNativeAttrInvalid = 0xFFFFFFFFu,
};

// Opens or creates a file. kNativeCreateNew fails when the path exists, kNativeCreateAlways
// creates or truncates, kNativeOpenExisting fails when it is missing. `read`/`write` choose the
// access (neither: opened for reading on POSIX, for neither on Windows). POSIX: other openers
// may read and write the file at the same time. Windows: every open shares reading only, so
// readers coexist, but no open succeeds while another opener may write, and no open for writing
// succeeds while the file is open at all. A directory cannot be opened. Returns kNoNativeFile on
// failure.
NativeFile OpenNativeFile(const std::u16string& path, bool read, bool write, uint32_t disposition);

// Reads up to `count` bytes; fewer only at the end of the file. `bytesRead` (required) is set
// in all cases. False on a system error.
bool ReadNativeFile(NativeFile file, void* dest, uint32_t count, uint32_t* bytesRead);
// Reads up to `count` bytes at `offset` in one positioned read, without using or moving the
// file's position; `bytesRead` (required) is set in all cases. False on error.
bool ReadNativeFileAt(NativeFile file, uint64_t offset, void* dest, uint32_t count,
                      uint32_t* bytesRead);
// Writes all `count` bytes; `bytesWritten` (required) is set in all cases. False on error.
bool WriteNativeFile(NativeFile file, const void* src, uint32_t count, uint32_t* bytesWritten);
// Moves the position by `distance` from `origin`; the new position goes to `newPosition`
// (may be null). False (position unchanged) on error, also for a negative result position.
bool SeekNativeFile(NativeFile file, int64_t distance, uint32_t origin, int64_t* newPosition);
// The file ends at the current position (shrinks or grows it).
bool TruncateNativeFile(NativeFile file);
// Writes buffered data and metadata through to the storage device.
bool FlushNativeFile(NativeFile file);
// Closes the file; the handle is invalid afterwards whatever the result.
bool CloseNativeFile(NativeFile file);

// The attribute bits of a file or directory, kNativeAttrInvalid when it cannot be read.
// A directory gives kNativeAttrDirectory, a file without other bits kNativeAttrNormal, either
// plus kNativeAttrReadOnly when it has no owner write permission (POSIX) or the read-only bit
// (Windows).
uint32_t GetNativeAttributes(const std::u16string& path);
// POSIX: kNativeAttrReadOnly set: every write permission bit is removed; clear: the owner write
// bit is added. Other bits change nothing. Windows: the bits become the file's attributes.
// False when the path is missing or the change is refused.
bool SetNativeAttributes(const std::u16string& path, uint32_t attributes);

// What a path names: existence, directory or not, attributes and the size of a file.
struct NativeStatus {
  bool isDirectory = false;
  uint32_t attributes = 0;
  uint64_t size = 0;  // 0 for a directory
};
// False when nothing is at the path (or it cannot be examined). `status` may be null.
bool GetNativeStatus(const std::u16string& path, NativeStatus* status);
bool NativePathExists(const std::u16string& path);
bool NativeIsDirectory(const std::u16string& path);

// Creates one directory (its parent must exist); false when it exists already or fails.
bool CreateNativeDirectory(const std::u16string& path);
// Removes an empty directory.
bool RemoveNativeDirectory(const std::u16string& path);
// Removes a file (even a read-only one, as the runtime's remove does on POSIX; on Windows its
// read-only bit is cleared first). Windows refuses to remove a file that is open.
bool RemoveNativeFile(const std::u16string& path);
// Renames a file; fails when `to` exists already, like the runtime's rename on Windows.
bool RenameNativeFile(const std::u16string& from, const std::u16string& to);
// Puts the file `from` in the place of `to` in one step, replacing `to` if it exists: at every
// moment, also across a crash or a power cut, `to` names either its old content or the complete
// content of `from`, never nothing. `from`'s data is flushed to the disk before the switch and
// the switch itself is made durable (POSIX: rename, then a sync of the directory; Windows: a
// write-through move). False (and nothing changed) when `from` cannot be flushed or moved;
// Windows refuses while another handle without delete sharing holds `to` open.
bool ReplaceNativeFile(const std::u16string& from, const std::u16string& to);
// Makes the creations, renames and removals of entries in the directory holding `path` durable
// (POSIX: fsync of that directory; Windows has nothing to do). False when that fails.
bool SyncNativeDirectoryOf(const std::u16string& path);

// The process's current directory in Windows form ("/home/u" is "\home\u"). False when it
// cannot be read.
bool GetNativeCurrentDirectory(std::u16string* out);
// The full file name of the running executable in Windows form. False when it cannot be read.
bool GetExecutablePath(std::u16string* out);

// The default work directory when the current directory cannot be read: "\" on POSIX, "C:\" on
// Windows.
const char16_t* DefaultWorkDirectory();

// True where a native path that begins with two separators names a network share
// ("\\server\share\..."): Windows. On POSIX "//a" is "/a".
bool NativePathsHaveShares();

// True when `name`, one component of a path (no separator, not "." or ".."), names exactly the
// entry of that name in its directory. Always true on POSIX. On Windows false for a name that
// the system would read otherwise: one with ':' (a drive or an alternate data stream), one ending
// in a dot or a space (silently stripped: "a." opens "a", "..." the directory itself) and a
// reserved device name with or without extension ("CON", "nul.txt", "COM0", "LPT9 ", ...).
bool IsPlainNativeName(const std::u16string& name);

// Windows-form path to native path and back (see the top of this file). FromNativePath turns
// slashes into backslashes. On Windows both only convert between UTF-16 and UTF-8.
std::string ToNativePath(const std::u16string& path);
std::u16string FromNativePath(const std::string& native);

// One entry of a directory listing.
struct DirectoryEntry {
  std::u16string name;
  uint32_t attributes = 0;
  uint64_t size = 0;  // 0 for directories
};

// Lists the entries of one directory. The listing begins with "." and "..", as on Windows (also
// for the root of a drive, which has no such entries of its own), followed by the other entries
// in the system's order. Not copyable.
class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the directory `path`. A last component "*" or "*.*" (a search pattern) is dropped,
  // so "d:\x\*.*" lists "d:\x". False when it is no directory or cannot be read.
  bool Open(const std::u16string& path);
  // The next entry; false when there are no more (or the reader is not open).
  bool Next(DirectoryEntry* entry);
  void Close();
  bool IsOpen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaz::platform
