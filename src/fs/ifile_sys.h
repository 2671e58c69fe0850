// The interface of every mounted root: a pack (VFileSys) or a native directory (WinFileSys).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/buffer.h"
#include "fs/file_iterator.h"
#include "kaz.h"

namespace kaz {

// Result of GetType. The root searches packs before native directories.
enum FileSysType : uint32_t { kNativeFileSys = 0, kPackFileSys = 1 };
// Seek origins of SeekFile; any other value counts as from the start.
enum SeekOrigin : uint32_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };
// GetFileSize's failure value.
constexpr uint32_t kInvalidFileSize = 0xFFFFFFFFu;
// The largest file the interface carries: the host takes sizes as signed 32-bit values. A native
// file above it is refused by OpenFile and GetFileSize, and a FileInfo gives it kInvalidFileSize
// as its size, which no file of a root can have.
constexpr uint32_t kMaxFileSize = KazLimit::MaxFileSize;

// One storage root behind the root object. Paths are relative to the root in normalised form
// (backslashes, leading backslash; "\" alone is the root directory). Every failing operation
// sets the last-error code. Load first; every other operation but IsLoaded, GetType and the
// destructor REQUIRES the loaded state. Handles and iterators go back only to the file system
// that issued them. Every call is made under the root lock but ReadFile, which runs pinned (see
// kaz_helper.h): an implementation lets ReadFile run on several threads at once beside OpenFile,
// CloseFile, SeekFile, GetFileSize and the lookups; the other calls have the object to themselves.
// The slot order below is fixed.
class IFileSys {
 public:
  // Implementations unload a loaded file system in their destructor.
  virtual ~IFileSys() = default;

  // Loads the root at `rootPath` and returns its new file system ID, or 0 (the file system then
  // stays unloaded with everything it set up released). A pack uses the key (null or length 0:
  // the built-in default), opens writable unless `readOnly`, and writes its Name Table record
  // count to *fileCount when not null. A native directory ignores key, flag and fileCount.
  virtual uint32_t Load(const std::u16string& rootPath, const uint8_t* keyText,
                        uint32_t keyLength, bool readOnly, uint32_t* fileCount) = 0;
  // Closes every open file, gives every handle and the ID back, and returns to the unloaded
  // state. True, except that a pack whose tables could not be written back returns false (it
  // is unloaded all the same).
  virtual bool Unload() = 0;
  virtual bool IsLoaded() const = 0;

  // A new file handle with position 0, or 0 (not found, a directory, native open failed).
  virtual uint32_t OpenFile(const std::u16string& path) = 0;
  // True; false with code 1 when the handle is not open here.
  virtual bool CloseFile(uint32_t handle) = 0;
  // Sets *bytesRead to 0, then reads at most `count` bytes from the handle's position, never
  // past the end, and advances the position by what was read. At or past the end: true with 0
  // bytes. False with code 1 for a handle not open here.
  virtual bool ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) = 0;
  // Moves the position to offset from the start (origin 0 or any value but 1 and 2), the
  // current position (1) or the file size (2) and returns it. A negative result returns -1 and
  // keeps the position, with no code. -1 with code 1 for a handle not open here.
  virtual int32_t SeekFile(uint32_t handle, int32_t offset, uint32_t origin) = 0;
  // The content size of the file at `path`, or kInvalidFileSize.
  virtual uint32_t GetFileSize(const std::u16string& path) = 0;
  // The content size of an open file, or kInvalidFileSize (code 1 for a handle not open here).
  virtual uint32_t GetFileSize(uint32_t handle) = 0;
  // Whether a file or directory exists at `path`. Sets no code.
  virtual bool FileExists(const std::u16string& path) = 0;
  // Fills *info (never past its name field) and returns true; false when nothing is at `path`.
  virtual bool GetFileInfo(const std::u16string& path, FileInfo* info) = 0;
  // An iterator, owned by the caller until FindClose, with *info describing the first child of
  // the directory; null when it has no children or does not exist (*info is then unspecified).
  virtual IFileIterator* FindFirstChild(const std::u16string& path, FileInfo* info) = 0;
  // True with *info describing the next child; false when none is left or `iterator` is null.
  virtual bool FindNextChild(IFileIterator* iterator, FileInfo* info) = 0;
  // Destroys a non-null iterator; always true. Valid also after Unload.
  virtual bool FindClose(IFileIterator* iterator) {
    delete iterator;
    return true;
  }
  // Creates an empty file or a directory; true on success. Parents are not created. A native
  // directory ignores filter type and slice size.
  virtual bool CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType,
                          uint32_t sliceSize) = 0;
  // Stores data.Size() bytes of `data` as the whole content of the file; true on success. A file
  // that already holds data is refused.
  virtual bool WriteFile(const std::u16string& path, const Buffer& data) = 0;
  // Removes a file or an empty directory; true on success.
  virtual bool DeleteFile(const std::u16string& path) = 0;
  // kPackFileSys or kNativeFileSys.
  virtual uint32_t GetType() const = 0;
};

}  // namespace kaz
