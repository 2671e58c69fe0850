// The file system over one native directory, mounted beside packs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/data_fetcher_io.h"
#include "cache/file_data_cache.h"
#include "fs/content_writer.h"
#include "fs/id_allocator.h"
#include "fs/ifile_sys.h"
#include "io/windows_io.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/thread.h"

namespace kaz {

// An enumeration of one native directory. Owns the directory listing, which its destructor
// closes; a closed listing stands for "no find handle".
class WinFileIterator : public IFileIterator {
 public:
  WinFileIterator() = default;
  ~WinFileIterator() override = default;
  WinFileIterator(const WinFileIterator&) = delete;
  WinFileIterator& operator=(const WinFileIterator&) = delete;

  platform::DirectoryReader& Reader() { return reader_; }

 private:
  platform::DirectoryReader reader_;
};

// IFileSys over a native directory: every path is joined to the root directory and handed to
// the system through a WindowsIO; no index is kept, so changes made behind its back are seen at
// the next call. Reads go through CachedRead with this object as the fetcher (the root gives
// native directories no cache table, so nothing is stored). Paths with a "." or ".." component
// or a zero unit are refused with code 1, so no operation reaches outside the root. Holds
// non-owning pointers to the root's allocators and cache. OpenFile, CloseFile, ReadFile, SeekFile,
// GetFileSize and the lookups may run on several threads at once: an open file's readLock is held
// for a whole read, seek or close of it, handlesLock_ (a leaf) for a handle table lookup or change.
// Every other call REQUIRES that no other call runs on this object.
class WinFileSys : public IFileSys, public IDataFetcherIO {
 public:
  // REQUIRES: the three services outlive this object. `dataCache` may be null (no caching).
  WinFileSys(IdAllocator* fsIdAllocator, IdAllocator* handleAllocator, FileDataCache* dataCache);
  ~WinFileSys() override;
  WinFileSys(const WinFileSys&) = delete;
  WinFileSys& operator=(const WinFileSys&) = delete;

  // Keeps `rootPath` and returns a new ID; 0 with code 42 when the path does not exist, 62 when
  // it is not a directory. Key, read-only flag and fileCount are ignored.
  uint32_t Load(const std::u16string& rootPath, const uint8_t* keyText, uint32_t keyLength,
                bool readOnly, uint32_t* fileCount) override;
  // Closes every open native file and gives back every handle and the ID. Always true.
  bool Unload() override;
  bool IsLoaded() const override { return loaded_; }

  // Opens an existing file for reading (code 4 when the system refuses, also for a directory).
  // A file larger than kMaxFileSize is refused with code 4 and a line naming it: its size and
  // positions do not fit the interface, so it is never read as a shorter file.
  uint32_t OpenFile(const std::u16string& path) override;
  bool CloseFile(uint32_t handle) override;
  // Measures the file anew on every call, so a file that grows is read to its new end; one that
  // has grown past kMaxFileSize fails with code 5 and a line naming it (so do GetFileSize by
  // handle and SeekFile from the end).
  bool ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) override;
  // As IFileSys; a position beyond 2^32 - 1 is refused like a negative one.
  int32_t SeekFile(uint32_t handle, int32_t offset, uint32_t origin) override;
  // The file's size; kInvalidFileSize for a directory or a missing file, and with code 4 and a
  // line naming it for a file larger than kMaxFileSize.
  uint32_t GetFileSize(const std::u16string& path) override;
  uint32_t GetFileSize(uint32_t handle) override;
  bool FileExists(const std::u16string& path) override;
  // name = last component of `path`, attributes = the system's, size 0 for a directory and
  // kInvalidFileSize for a file larger than kMaxFileSize (as enumeration reports it too);
  // fileIndex, sliceSize and filterType 0. Codes 42 (missing), 11 (attributes), 4 (open).
  bool GetFileInfo(const std::u16string& path, FileInfo* info) override;
  // Lists the directory's entries without "." and "..". Null when it has none or is missing.
  IFileIterator* FindFirstChild(const std::u16string& path, FileInfo* info) override;
  bool FindNextChild(IFileIterator* iterator, FileInfo* info) override;
  // An empty file or a directory (parents are not created). Code 23 when something exists at
  // the path, 3 when the system refuses. Filter type and slice size are ignored.
  bool CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType,
                  uint32_t sliceSize) override;
  // Fills an existing empty file with data.Size() bytes; a failed write leaves it empty again.
  // Codes 4 (open), 33 (not empty), 6.
  bool WriteFile(const std::u16string& path, const Buffer& data) override;
  // A writer that fills the existing empty file at `path` with contentSize bytes in pieces; a
  // writer that does not finish leaves the file empty again. Null with code 4 (open) or 33 (not
  // empty).
  std::unique_ptr<ContentWriter> OpenContentWriter(const std::u16string& path, uint32_t contentSize);
  // A replacement of the file at `path` is written whole beside it first: CreateSpare makes an
  // empty file in the same directory under a name no other writer picks
  // ("<name>.<8 hex digits>.kaztmp", given in *spare, a path of this root) and holds its lock,
  // which the caller fills; ReplaceWithSpare then puts it in the place of `path` in one durable,
  // atomic replace, so the old file stays whole until the new one is complete; DropSpare removes
  // it instead. Spares of `path` that no writer holds (left by a process killed before its
  // replace) are removed first. One spare at a time. Codes 3 (no spare could be made) and 12
  // (the replace was refused: the caller drops the spare).
  bool CreateSpare(const std::u16string& path, std::u16string* spare);
  bool ReplaceWithSpare(const std::u16string& spare, const std::u16string& path);
  void DropSpare(const std::u16string& spare);
  // Removes a file or an empty directory. Codes 42 (missing), 12 (refused), 31 for the root
  // directory itself, which stays.
  bool DeleteFile(const std::u16string& path) override;
  uint32_t GetType() const override { return kNativeFileSys; }

  // The cache's fetcher: `unitIndex` is the WindowsIO handle of an open file. Reads `length`
  // bytes from `start`; false with code 7 (seek), 28 (buffer) or 5 (read failed or gave nothing).
  bool Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override;

  const std::u16string& RootPath() const { return rootPath_; }

 private:
  struct OpenFileRecord {
    std::u16string path;
    IOHandle native = 0;
    platform::CriticalSection readLock;  // guards what follows and the use of `native`
    bool closed = false;
    uint32_t position = 0;
  };
  using Record = std::shared_ptr<OpenFileRecord>;

  // The size of an open file, -1 when it cannot be measured or (code 5, a line naming the file)
  // has grown past kMaxFileSize since it was opened.
  int64_t OpenSize(const Record& record, const char16_t* operation);
  // The native path of `path`, or false (code 1) when it is not a path inside the root.
  bool FullPath(const std::u16string& path, std::u16string* full) const;
  // The record of an open handle, or null (code 1).
  Record Find(uint32_t handle);

  // Removes the spares of the file at `full` (a native path) that no writer holds.
  void RemoveStaleSpares(const std::u16string& full);

  platform::FileLock spareLock_;  // held on the spare from CreateSpare to its replace or drop
  // Per directory (native path), the names shaped like spares that its one listing found and no
  // copy has dealt with yet: a directory is listed once per file system, not once per file that
  // replaces another in it (spares left after that listing wait for the next mount). Used under
  // the root's lock, as CreateSpare is.
  std::map<std::u16string, std::vector<std::u16string>> spareCandidates_;
  platform::CriticalSection handlesLock_;  // guards openFiles_
  std::map<uint32_t, Record> openFiles_;
  bool loaded_ = false;
  std::u16string rootPath_;
  WindowsIO io_;
  FileDataCache* dataCache_;
  IdAllocator* fsIdAllocator_;
  IdAllocator* handleAllocator_;
  uint32_t fsId_ = 0;
};

}  // namespace kaz
