/*
 * Presents one native directory as a file system whose paths are relative to its root. Load has to
 * succeed first; it sets the root and takes the id that Unload gives back. Calls that take a path
 * check that it stays below the root before joining it on, and only then touch the disk. Open
 * files live in a map from handle to shared record: handlesLock_ guards the map, and each record's
 * readLock guards its position, its closed mark and its native handle. Reads on a handle go
 * through CachedRead with the shared data cache, and Fetch supplies bytes from the native file.
 */
#include "fs/win_file_sys.h"

#include <new>

#include "foundation/error.h"
#include "foundation/path.h"
#include "foundation/log.h"
#include "fs/file_info_fill.h"
#include "platform/file.h"

namespace kaz {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Only separators (or nothing): the root directory itself.
bool NamesRoot(const std::u16string& path) {
  for (char16_t c : path) {
    if (!IsSeparator(c)) return false;
  }
  return true;
}

// No "." or ".." component, no zero unit and no component the native system would read as
// another name (platform::IsPlainNativeName), so joining the path to the root stays below it
// and names what it says.
bool StaysInsideRoot(const std::u16string& path) {
  size_t start = 0;
  // The loop runs one step past the last character, so a final component with no separator after
  // it is checked too. For "a/.." the step at 1 checks "a" and sets start to 2, and the step at 4,
  // the path's size, finds ".." and refuses. An empty path or a doubled separator hands
  // IsPlainNativeName an empty string, so such paths depend on its accepting one.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == 0) return false;
    if (i == path.size() || IsSeparator(path[i])) {
      const size_t n = i - start;
      if ((n == 1 && path[start] == u'.') ||
          (n == 2 && path[start] == u'.' && path[start + 1] == u'.') ||
          !platform::IsPlainNativeName(path.substr(start, n))) {
        return false;
      }
      start = i + 1;
    }
  }
  return true;
}

// The size a FileInfo gives a file: kInvalidFileSize for one the interface cannot carry, so that
// it never shows as a shorter file.
uint32_t InfoSize(uint64_t size) {
  return size > kMaxFileSize ? kInvalidFileSize : static_cast<uint32_t>(size);
}

// A file too large for the interface stays in the listing with the invalid size; only opening it
// or asking for its size is refused.
void FillFromEntry(const platform::DirectoryEntry& entry, FileInfo* info) {
  const bool dir = (entry.attributes & kAttrDirectory) != 0;
  FillFileInfo(info, entry.name, dir ? 0 : InfoSize(entry.size), 0, entry.attributes, 0, 0);
}

// Sets `code` and writes the line that names a file too large for the interface.
void RefuseTooLarge(const char16_t* operation, const std::u16string& full, int32_t code) {
  SetLastErrorCode(code);
  LogError(u"%s 文件%s大于2GiB-1字节，超出接口能表示的文件大小", operation, full.c_str());
}

bool IsDotEntry(const std::u16string& name) { return name == u"." || name == u".."; }

}  // namespace

WinFileSys::WinFileSys(IdAllocator* fsIdAllocator, IdAllocator* handleAllocator,
                       FileDataCache* dataCache)
    : dataCache_(dataCache), fsIdAllocator_(fsIdAllocator), handleAllocator_(handleAllocator) {}

// Unload still returns ids to both allocators here, so they have to outlive this object.
WinFileSys::~WinFileSys() {
  if (loaded_) Unload();
}

// Asks for the size anew on each call, since a native file can grow after OpenFile accepted it. A
// negative query result is passed through, so callers test for below zero. They hold the record's
// readLock, which keeps the native handle open meanwhile.
int64_t WinFileSys::OpenSize(const Record& record, const char16_t* operation) {
  const int64_t size = QueryFileSize(io_, record->native);
  if (size > kMaxFileSize) {
    RefuseTooLarge(operation, NamesRoot(record->path) ? rootPath_ : JoinPath(rootPath_, record->path),
                   ReadFailed);
    return -1;
  }
  return size;
}

// On a refused path `full` is left untouched and the code is InvalidArgument.
bool WinFileSys::FullPath(const std::u16string& path, std::u16string* full) const {
  if (!StaysInsideRoot(path)) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  *full = NamesRoot(path) ? rootPath_ : JoinPath(rootPath_, path);
  return true;
}

// Returns a shared reference, so the record outlives its removal from the map. The map's lock is
// released by then, and a CloseFile may come in between: callers take readLock and test `closed`
// before they use the native handle.
WinFileSys::Record WinFileSys::Find(uint32_t handle) {
  {
    platform::ScopedLock hold(handlesLock_);
    auto it = openFiles_.find(handle);
    if (it != openFiles_.end()) return it->second;
  }
  SetLastErrorCode(InvalidArgument);
  return nullptr;
}

// Returns 0 on failure with the code set. Loading again first closes every handle opened under the
// earlier root. The unnamed parameters are ignored.
uint32_t WinFileSys::Load(const std::u16string& rootPath, const uint8_t*, uint32_t, bool,
                          uint32_t*) {
  if (loaded_) Unload();
  rootPath_ = rootPath;
  if (!PathExists(rootPath_)) {
    SetLastErrorCode(NotFound);
    return 0;
  }
  if (!IsDirectoryPath(rootPath_)) {
    SetLastErrorCode(NotADirectory);
    return 0;
  }
  fsId_ = fsIdAllocator_->Allocate();
  loaded_ = true;
  return fsId_;
}

bool WinFileSys::Unload() {
  loaded_ = false;
  platform::ScopedLock hold(handlesLock_);
  for (auto& entry : openFiles_) {
    // Waits for a read in flight on this record. The order is handlesLock_, then readLock, so
    // nothing may take handlesLock_ while it holds a readLock, or the two could deadlock.
    platform::ScopedLock holdRecord(entry.second->readLock);
    entry.second->closed = true;
    io_.CloseFile(entry.second->native);
    handleAllocator_->Release(entry.first);
  }
  openFiles_.clear();
  if (fsId_ != 0) {
    fsIdAllocator_->Release(fsId_);
    fsId_ = 0;
  }
  rootPath_.clear();
  return true;
}

uint32_t WinFileSys::OpenFile(const std::u16string& path) {
  std::u16string full;
  if (!FullPath(path, &full)) return 0;
  const IOHandle native = io_.OpenFile(full, true, false, kOpenExisting);
  if (native == 0) return 0;
  if (QueryFileSize(io_, native) > kMaxFileSize) {
    io_.CloseFile(native);
    RefuseTooLarge(u"WinFileSys::OpenFile()", full, OpenFailed);
    return 0;
  }
  auto record = std::make_shared<OpenFileRecord>();
  record->path = path;
  record->native = native;
  const uint32_t handle = handleAllocator_->Allocate();
  // The record is filled in before it enters the map, so another thread never finds a half-made
  // one.
  platform::ScopedLock hold(handlesLock_);
  openFiles_[handle] = std::move(record);
  return handle;
}

bool WinFileSys::CloseFile(uint32_t handle) {
  Record record;
  {
    platform::ScopedLock hold(handlesLock_);
    auto it = openFiles_.find(handle);
    if (it != openFiles_.end()) {
      // Once the entry is out of the map, a second close of the same handle gets InvalidArgument.
      record = std::move(it->second);
      openFiles_.erase(it);
    }
  }
  if (record == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  {
    // Waits for a read in flight on the handle; one that has not begun finds it closed.
    platform::ScopedLock hold(record->readLock);
    record->closed = true;
    io_.CloseFile(record->native);
  }
  // Released last: a handle number given out again earlier could meet the old entry still in the
  // map.
  handleAllocator_->Release(handle);
  return true;
}

bool WinFileSys::ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  const Record record = Find(handle);
  if (record == nullptr) return false;
  platform::ScopedLock hold(record->readLock);
  if (record->closed) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  const int64_t size64 = OpenSize(record, u"WinFileSys::ReadFile()");
  if (size64 < 0) return false;
  const uint32_t size = static_cast<uint32_t>(size64);
  // Has to come before the subtraction below. With size 100 and position 120 after a seek past the
  // end, size - position would wrap to a huge count. Reading at or past the end succeeds with 0
  // bytes.
  if (record->position >= size) return true;
  // With size 100, position 90 and count 64, the count becomes 10.
  if (count > size - record->position) count = size - record->position;
  const CacheReadContext ctx{dataCache_, this, fsId_};
  uint32_t delivered = 0;
  const bool ok =
      CachedRead(ctx, record->native, 0, size, dest, record->position, count, &delivered);
  // Advances by what was delivered even when the read failed, so the position agrees with
  // bytesRead.
  record->position += delivered;
  *bytesRead = delivered;
  return ok;
}

// An origin other than current or end counts from the start. A failed seek leaves the position as
// it was.
int32_t WinFileSys::SeekFile(uint32_t handle, int32_t offset, uint32_t origin) {
  const Record record = Find(handle);
  if (record == nullptr) return -1;
  platform::ScopedLock hold(record->readLock);
  if (record->closed) {
    SetLastErrorCode(InvalidArgument);
    return -1;
  }
  int64_t base = 0;
  if (origin == kFromCurrent) {
    base = record->position;
  } else if (origin == kFromEnd) {
    const int64_t size = OpenSize(record, u"WinFileSys::SeekFile()");
    if (size < 0) return -1;
    base = static_cast<uint32_t>(size);
  }
  // Added in 64 bits, so position 10 with offset -20 gives -10 and is refused instead of wrapping.
  // A position past the end is accepted.
  const int64_t position = base + offset;
  if (position < 0 || position > 0xFFFFFFFFll) return -1;
  record->position = static_cast<uint32_t>(position);
  return static_cast<int32_t>(record->position);
}

uint32_t WinFileSys::GetFileSize(const std::u16string& path) {
  std::u16string full;
  if (!FullPath(path, &full)) return kInvalidFileSize;
  const IOHandle native = io_.OpenFile(full, true, false, kOpenExisting);
  if (native == 0) return kInvalidFileSize;
  const int64_t size = QueryFileSize(io_, native);
  // Closed before the size is judged, so no return below leaves the native handle open.
  io_.CloseFile(native);
  if (size > kMaxFileSize) {
    RefuseTooLarge(u"WinFileSys::GetFileSize()", full, OpenFailed);
    return kInvalidFileSize;
  }
  return size < 0 ? kInvalidFileSize : static_cast<uint32_t>(size);
}

uint32_t WinFileSys::GetFileSize(uint32_t handle) {
  const Record record = Find(handle);
  if (record == nullptr) return kInvalidFileSize;
  platform::ScopedLock hold(record->readLock);
  if (record->closed) {
    SetLastErrorCode(InvalidArgument);
    return kInvalidFileSize;
  }
  const int64_t size = OpenSize(record, u"WinFileSys::GetFileSize()");
  return size < 0 ? kInvalidFileSize : static_cast<uint32_t>(size);
}

bool WinFileSys::FileExists(const std::u16string& path) {
  if (!StaysInsideRoot(path)) return false;  // sets no code
  return PathExists(NamesRoot(path) ? rootPath_ : JoinPath(rootPath_, path));
}

bool WinFileSys::GetFileInfo(const std::u16string& path, FileInfo* info) {
  std::u16string full;
  if (!FullPath(path, &full)) return false;
  if (!PathExists(full)) {
    SetLastErrorCode(NotFound);
    return false;
  }
  const uint32_t attributes = io_.GetAttributes(full);
  if (attributes == kInvalidAttributes) return false;
  uint32_t size = 0;
  // A file's size is found by opening it, so a file that exists but cannot be opened yields no
  // info. Directories are not opened and report 0.
  if ((attributes & kAttrDirectory) == 0) {
    const IOHandle native = io_.OpenFile(full, true, false, kOpenExisting);
    if (native == 0) return false;
    const int64_t size64 = QueryFileSize(io_, native);
    io_.CloseFile(native);
    if (size64 < 0) return false;
    size = InfoSize(static_cast<uint64_t>(size64));
  }
  FillFileInfo(info, FileNamePart(path), size, 0, attributes, 0, 0);
  return true;
}

// Null means an empty directory as well as a failure. On success the iterator passes to the caller
// with its reader still open just after the first child, where FindNextChild goes on.
IFileIterator* WinFileSys::FindFirstChild(const std::u16string& path, FileInfo* info) {
  std::u16string full;
  if (!FullPath(path, &full)) return nullptr;
  WinFileIterator* iterator = new (std::nothrow) WinFileIterator;
  if (iterator == nullptr) {
    SetLastErrorCode(OutOfMemory);
    return nullptr;
  }
  platform::DirectoryReader& reader = iterator->Reader();
  if (reader.Open(JoinPath(full, u"*.*"))) {
    platform::DirectoryEntry entry;
    while (reader.Next(&entry)) {
      if (!IsDotEntry(entry.name)) {
        FillFromEntry(entry, info);
        return iterator;
      }
    }
  }
  delete iterator;
  return nullptr;
}

bool WinFileSys::FindNextChild(IFileIterator* iterator, FileInfo* info) {
  // A null iterator, or one of another file system's type, gives null here and ends the listing.
  WinFileIterator* native = dynamic_cast<WinFileIterator*>(iterator);
  if (native == nullptr || !native->Reader().IsOpen()) return false;
  platform::DirectoryEntry entry;
  if (!native->Reader().Next(&entry)) return false;
  FillFromEntry(entry, info);
  return true;
}

// A new file is left empty and closed; its content comes through WriteFile, which accepts only an
// empty file.
bool WinFileSys::CreateFile(const std::u16string& path, bool isDirectory, uint8_t, uint32_t) {
  std::u16string full;
  if (!FullPath(path, &full)) return false;
  if (PathExists(full)) {
    SetLastErrorCode(AlreadyExists);
    return false;
  }
  if (isDirectory) {
    if (!platform::CreateNativeDirectory(full)) {
      SetLastErrorCode(CreateFailed);
      return false;
    }
    return true;
  }
  const IOHandle native = io_.OpenFile(full, false, true, kCreateNew);
  if (native == 0) {
    SetLastErrorCode(CreateFailed);
    return false;
  }
  io_.CloseFile(native);
  return true;
}

bool WinFileSys::WriteFile(const std::u16string& path, const Buffer& data) {
  std::u16string full;
  if (!FullPath(path, &full)) return false;
  const IOHandle native = io_.OpenFile(full, false, true, kOpenExisting);
  if (native == 0) return false;
  bool ok = false;
  const int64_t size = QueryFileSize(io_, native);
  if (size > 0) {
    SetLastErrorCode(AlreadyAllocated);
  } else if (size == 0) {
    uint32_t written = 0;
    // A short write counts as a failure: 600 of 1000 bytes written leads to the rollback below.
    ok = io_.WriteFile(native, data.Data(), data.Size(), &written) && written == data.Size();
    if (!ok) {
      io_.SeekFile(native, 0, 0);  // back to the empty file it was, not a partial one
      io_.TruncateFile(native);
      // Set after the rollback, so that its calls cannot replace the code.
      SetLastErrorCode(WriteFailed);
    }
  }
  io_.CloseFile(native);
  return ok;
}

bool WinFileSys::DeleteFile(const std::u16string& path) {
  std::u16string full;
  if (!FullPath(path, &full)) return false;
  if (!PathExists(full)) {
    SetLastErrorCode(NotFound);
    return false;
  }
  if (NamesRoot(path)) {
    SetLastErrorCode(DeleteRoot);  // the mounted directory belongs to its parent, not the root
    return false;
  }
  const bool removed = IsDirectoryPath(full) ? platform::RemoveNativeDirectory(full)
                                             : platform::RemoveNativeFile(full);
  if (!removed) {
    SetLastErrorCode(DeleteFailed);
    return false;
  }
  return true;
}

// `unitIndex` is the native handle itself, as ReadFile passes it to CachedRead. The seek and the
// read share that handle's file position, so two fetches on it must not interleave; ReadFile holds
// the record's readLock throughout.
bool WinFileSys::Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
                       uint32_t* dataStart) {
  if (io_.SeekFile(unitIndex, start, kSeekBegin) < 0) return false;
  if (!out.SetBufferSize(length)) return false;
  uint32_t got = 0;
  // Fewer bytes than asked are accepted near the end of the file, and `out` is sized to what came.
  // None at all is a failure.
  if (!io_.ReadFile(unitIndex, out.Data(), length, &got) || got == 0 || got > out.Capacity()) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  out.SetSize(got);
  *dataStart = start;
  return true;
}

}  // namespace kaz
