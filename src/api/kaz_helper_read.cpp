// Opening, reading, seeking, sizes, information and enumeration through the root.
#include "api/kaz_helper.h"
#include "api/root_search.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "fs/vfile_sys.h"

namespace kaz {

namespace {

// Error-code discipline of the searches that restore the caller's code on success.
class SearchCode {
 public:
  // Saves the caller's code and starts from Success, so that after a search a code set by a file
  // system can be told from none at all. A search then ends with exactly one of the two methods
  // below.
  SearchCode() : saved_(GetLastErrorCode()) { SetLastErrorCode(Success); }
  void Succeeded() const { SetLastErrorCode(saved_); }
  void Failed() const {
    // A more specific code left by a root is kept. NotFound fills in when none was set, for
    // instance when no root covers the path.
    if (GetLastErrorCode() == Success) SetLastErrorCode(NotFound);
  }

 private:
  int32_t saved_;
};

}  // namespace

uint32_t KAZHelper::OpenFile(const KAZ_WCHAR* path) {
  platform::ScopedLock hold(rootLock_);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::OpenFile() 无效的参数");
    return 0;
  }
  // Opens through this public method are recorded in the access sequence; callers of
  // OpenFileInternal can pass false to stay out of it.
  return OpenFileInternal(absolute, true);
}

uint32_t KAZHelper::OpenFileInternal(const std::u16string& absolutePath, bool recordAccess) {
  // A call from OpenFile already holds this lock, so rootLock_ must allow the same thread to take
  // it twice.
  platform::ScopedLock hold(rootLock_);
  SearchCode code;
  uint32_t handle = 0;
  IFileSys* owner = nullptr;
  std::u16string relative;
  // Returning false lets the search go on to the next root, returning true ends it. The root and
  // the relative path are copied out because RecordAccess needs them after the search.
  SearchRoots(absolutePath, [&](IFileSys* fs, const std::u16string& rel) {
    handle = fs->OpenFile(rel);
    if (handle == 0) return false;
    owner = fs;
    relative = rel;
    return true;
  });
  if (handle == 0) {
    code.Failed();
    return 0;
  }
  // Routes later calls on this handle to its file system. Mounted file systems share the
  // fileHandles_ allocator, so the handle number alone is enough as a key.
  openFiles_[handle] = owner;
  // Done before Succeeded, which then also overwrites any error code left by the index lookup.
  if (recordAccess) RecordAccess(owner, relative);
  code.Succeeded();
  return handle;
}

// Accesses are stored as pack UUID plus file index, so that they can be resolved again under
// another mount point. Plain directories have no such index and are passed over silently.
void KAZHelper::RecordAccess(IFileSys* fs, const std::u16string& relativePath) {
  if (fs->GetType() != kPackFileSys) return;
  auto* pack = static_cast<VFileSys*>(fs);
  uint32_t index = 0;
  if (!pack->FindFileIndex(relativePath, &index)) return;
  PackUuid uuid;
  std::copy(pack->Uuid(), pack->Uuid() + uuid.size(), uuid.begin());
  accessSequence_.AddAccess(uuid, index);
  // Between BeginLoadFileSet and EndLoadFileSet the same access goes into both sequences.
  if (currentFileSetId_ != kNoFileSet) fileSetSequence_.AddAccess(uuid, index);
}

// Null tells the caller to return its own failure value; the error code is already set here.
IFileSys* KAZHelper::HandleOwner(uint32_t file) {
  auto found = openFiles_.find(file);
  if (found != openFiles_.end()) return found->second;
  SetLastErrorCode(InvalidArgument);
  return nullptr;
}

// The find handle is the iterator pointer itself. It is only looked up here, not dereferenced, so
// an unknown value is refused before a file system sees it.
IFileSys* KAZHelper::FindOwner(KAZFindHandle find) {
  auto found = openFinds_.find(static_cast<IFileIterator*>(find));
  if (found != openFinds_.end()) return found->second;
  SetLastErrorCode(InvalidArgument);
  return nullptr;
}

bool KAZHelper::CloseFile(uint32_t file) {
  platform::ScopedLock hold(rootLock_);
  if (file == 0) {
    RefuseArgument(u"KAZHelper::CloseFile() 无效的参数");
    return false;
  }
  auto found = openFiles_.find(file);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // The handle is forgotten even if the file system reports a failed close, so it cannot be used
  // again.
  bool result = found->second->CloseFile(file);
  openFiles_.erase(found);
  return result;
}

bool KAZHelper::ReadFile(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) {
  platform::ScopedLock hold(rootLock_);
  // A count of 0 is refused as an invalid argument, not treated as an empty read.
  if (file == 0 || dest == nullptr || count == 0 || bytesRead == nullptr) {
    RefuseArgument(u"KAZHelper::ReadFile() 无效的参数");
    return false;
  }
  auto found = openFiles_.find(file);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    LogError(u"KAZHelper::ReadFile() 读取文件失败(file handle: %u, sizeToRead: %u)", file, count);
    return false;
  }
  // The preloader is paused while the caller's read runs. The result is kept in a variable so that
  // Resume follows a failed read too.
  preloader_.Pause();
  bool result = found->second->ReadFile(file, dest, count, bytesRead);
  preloader_.Resume();
  if (!result) {
    LogError(u"KAZHelper::ReadFile() 读取文件失败(file handle: %u, sizeToRead: %u)", file, count);
  }
  return result;
}

// The same read without pausing and resuming the preloader, and without a log line when the read
// itself fails.
bool KAZHelper::ReadFileForPreLoad(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) {
  platform::ScopedLock hold(rootLock_);
  if (file == 0 || dest == nullptr || count == 0 || bytesRead == nullptr) {
    RefuseArgument(u"KAZHelper::ReadFileForPreLoad() 无效的参数");
    return false;
  }
  IFileSys* fs = HandleOwner(file);
  return fs && fs->ReadFile(file, dest, count, bytesRead);
}

int32_t KAZHelper::SeekFile(uint32_t file, int32_t offset, uint32_t origin) {
  platform::ScopedLock hold(rootLock_);
  if (file == 0 || origin > kFromEnd) {
    RefuseArgument(u"KAZHelper::SeekFile() 无效的参数");
    return -1;
  }
  IFileSys* fs = HandleOwner(file);
  return fs ? fs->SeekFile(file, offset, origin) : -1;
}

int32_t KAZHelper::GetFileSize(uint32_t file) {
  platform::ScopedLock hold(rootLock_);
  if (file == 0) {
    RefuseArgument(u"KAZHelper::GetFileSize() 无效的参数");
    return -1;
  }
  IFileSys* fs = HandleOwner(file);
  return fs ? static_cast<int32_t>(fs->GetFileSize(file)) : -1;
}

// Expects an absolute path and the lock held by the caller. An empty file counts as found with
// size 0; only kInvalidFileSize sends the search on to the next root.
uint32_t KAZHelper::GetFileSizeLocked(const std::u16string& absolute) {
  SearchCode code;
  uint32_t size = kInvalidFileSize;
  bool found = SearchRoots(absolute, [&](IFileSys* fs, const std::u16string& rel) {
    size = fs->GetFileSize(rel);
    return size != kInvalidFileSize;
  });
  if (found) {
    code.Succeeded();
  } else {
    code.Failed();
  }
  return size;
}

int32_t KAZHelper::GetFileSize(const KAZ_WCHAR* path) {
  platform::ScopedLock hold(rootLock_);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::GetFileSize() 无效的参数");
    return -1;
  }
  return static_cast<int32_t>(GetFileSizeLocked(absolute));
}

bool KAZHelper::FileExists(const KAZ_WCHAR* path) {
  platform::ScopedLock hold(rootLock_);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::FileExists() 无效的参数");
    return false;
  }
  // Absence is an ordinary answer here, so the caller's code is restored whether or not the file
  // is found, unlike the searches that use SearchCode.
  const int32_t saved = GetLastErrorCode();
  bool exists = SearchRoots(absolute, [](IFileSys* fs, const std::u16string& rel) {
    return fs->FileExists(rel);
  });
  SetLastErrorCode(saved);
  return exists;
}

bool KAZHelper::GetFileInfo(const KAZ_WCHAR* path, FileInfo* info) {
  platform::ScopedLock hold(rootLock_);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute) || info == nullptr) {
    RefuseArgument(u"KAZHelper::GetFileInfo() 无效的参数");
    return false;
  }
  SearchCode code;
  bool found = SearchRoots(absolute, [info](IFileSys* fs, const std::u16string& rel) {
    return fs->GetFileInfo(rel, info);
  });
  if (found) {
    code.Succeeded();
  } else {
    code.Failed();
  }
  return found;
}

KAZFindHandle KAZHelper::FindFirstChild(const KAZ_WCHAR* path, FileInfo* info) {
  platform::ScopedLock hold(rootLock_);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute) || info == nullptr) {
    RefuseArgument(u"KAZHelper::FindFirstChild() 无效的参数");
    return nullptr;
  }
  IFileIterator* iterator = nullptr;
  SearchRoots(absolute, [&](IFileSys* fs, const std::u16string& rel) {
    iterator = fs->FindFirstChild(rel, info);
    if (iterator == nullptr) return false;
    // Only the first root that yields an iterator is listed; children of the same path in other
    // roots are not merged in. The entry lets FindNextChild and FindClose reach the right file
    // system, and lets Unmount close a search left open.
    openFinds_[iterator] = fs;
    return true;
  });
  return iterator;
}

bool KAZHelper::FindNextChild(KAZFindHandle find, FileInfo* info) {
  platform::ScopedLock hold(rootLock_);
  if (find == nullptr || info == nullptr) {
    RefuseArgument(u"KAZHelper::FindNextChild() 无效的参数");
    return false;
  }
  IFileSys* fs = FindOwner(find);
  // False can mean the end of the listing or an unknown handle; only the unknown handle sets
  // InvalidArgument in FindOwner.
  return fs && fs->FindNextChild(static_cast<IFileIterator*>(find), info);
}

bool KAZHelper::FindClose(KAZFindHandle find) {
  platform::ScopedLock hold(rootLock_);
  if (find == nullptr) {
    RefuseArgument(u"KAZHelper::FindClose() 无效的参数");
    return false;
  }
  IFileSys* fs = FindOwner(find);
  // Unlike CloseFile, a failed close keeps the entry, so the search can be closed again later or
  // by Unmount.
  if (fs == nullptr || !fs->FindClose(static_cast<IFileIterator*>(find))) return false;
  openFinds_.erase(static_cast<IFileIterator*>(find));
  return true;
}

}  // namespace kaz
