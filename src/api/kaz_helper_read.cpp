// Opening, reading, seeking, sizes, information and enumeration through the root.
#include <algorithm>

#include "api/kaz_helper.h"
#include "api/root_search.h"
#include "cache/thread_slot.h"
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
  RootHold hold(this);
  // Nothing OpenFile calls opens through the host interface again, so the root's string serves.
  if (!ResolveHostPath(path, &openPath_)) {
    RefuseArgument(u"KAZHelper::OpenFile() 无效的参数");
    return 0;
  }
  return OpenFileInternal(openPath_, true);
}

uint32_t KAZHelper::OpenFileInternal(const std::u16string& absolutePath, bool recordAccess) {
  RootHold hold(this);
  SearchCode code;
  uint32_t handle = 0;
  IFileSys* owner = nullptr;
  SearchRoots(absolutePath, [&](IFileSys* fs, const std::u16string& rel) {
    handle = fs->OpenFile(rel);
    if (handle == 0) return false;
    owner = fs;
    return true;
  });
  if (handle == 0) {
    code.Failed();
    return 0;
  }
  {
    MountEntry* mount = MountOf(owner);
    TableLock::Exclusive table(handleTableLock_);
    if (handle >= openFiles_.size()) {
      openFiles_.resize(std::max<size_t>(static_cast<size_t>(handle) + 1, 2 * openFiles_.size()));
    }
    openFiles_[handle] = OpenHandle{owner, mount};
  }
  if (recordAccess) RecordAccess(owner, handle);
  code.Succeeded();
  return handle;
}

void KAZHelper::RecordAccess(IFileSys* fs, uint32_t handle) {
  if (fs->GetType() != kPackFileSys) return;
  auto* pack = static_cast<VFileSys*>(fs);
  uint32_t index = 0;
  if (!pack->FileIndexOfHandle(handle, &index)) return;
  PackUuid uuid;
  std::copy(pack->Uuid(), pack->Uuid() + uuid.size(), uuid.begin());
  accessSequence_.AddAccess(uuid, index);
  if (currentFileSetId_ != kNoFileSet) fileSetSequence_.AddAccess(uuid, index);
}

MountEntry* KAZHelper::MountOf(const IFileSys* fs) {
  for (auto& [id, entry] : mountTable_) {
    if (entry.fileSystem.get() == fs) return &entry;
  }
  return nullptr;
}

KAZHelper::RootHold::RootHold(KAZHelper* root) : root_(root) {
  root_->rootLock_.Enter();
  ++root_->rootDepth_;
}

KAZHelper::RootHold::~RootHold() {
  if (--root_->rootDepth_ == 0) {
    for (MountEntry* entry : root_->excludedMounts_) {
      entry->readsExcluded = false;
      entry->reads->UnlockExclusive();
      entry->excluding.store(false);
    }
    root_->excludedMounts_.clear();
  }
  root_->rootLock_.Leave();
}

void KAZHelper::WaitForReads(MountEntry* entry) {
  entry->reads->LockExclusive();
  entry->reads->UnlockExclusive();
}

void KAZHelper::ExcludeReads(MountEntry* entry) {
  if (entry->readsExcluded) return;
  // Announced before the wait, so that reads arriving meanwhile go to the root lock instead of
  // joining the ones in flight (see PinHandle). The pin itself keeps them apart; the flag only
  // ends the wait, so a read that misses it and pins once more is merely waited for.
  entry->excluding.store(true);
  entry->reads->LockExclusive();
  entry->readsExcluded = true;
  excludedMounts_.push_back(entry);
}

void KAZHelper::AdmitReads(MountEntry* entry) {
  if (!entry->readsExcluded) return;
  for (auto it = excludedMounts_.begin(); it != excludedMounts_.end(); ++it) {
    if (*it == entry) {
      excludedMounts_.erase(it);
      break;
    }
  }
  entry->readsExcluded = false;
  entry->reads->UnlockExclusive();
  entry->excluding.store(false);
}

bool KAZHelper::PinHandle(uint32_t file, bool workerHandle, IFileSys** fs,
                          platform::ReadWriteLock** pin) {
  // The mount of the handle (its file system in *fs), or null with code 1 when the handle is
  // unknown or, for the worker, not its own. REQUIRES: the handle table held.
  auto mountOf = [&]() -> MountEntry* {
    const OpenHandle* found = OpenHandleOf(file);
    MountEntry* mount = found != nullptr && (!workerHandle || preloadHandles_.count(file) != 0)
                            ? found->mount
                            : nullptr;
    if (mount == nullptr) {
      SetLastErrorCode(InvalidArgument);
    } else {
      *fs = found->fileSystem;
    }
    return mount;
  };
  {
    TableLock::Shared table(handleTableLock_);
    MountEntry* mount = mountOf();
    if (mount == nullptr) return false;
    platform::ReadWriteLock& slot = mount->reads->Slot();
    if (!mount->excluding.load(std::memory_order_relaxed) && slot.TryLockShared()) {
      *pin = &slot;
      return true;
    }
  }
  // The file system is being changed: wait for the change under the root lock, where nothing
  // holds the pin exclusively but this thread itself.
  RootHold hold(this);
  MountEntry* mount = mountOf();
  if (mount == nullptr) return false;
  if (mount->readsExcluded) {
    *pin = nullptr;  // a read from within this thread's own change
  } else {
    platform::ReadWriteLock& slot = mount->reads->Slot();
    slot.LockShared();
    *pin = &slot;
  }
  return true;
}

void KAZHelper::Unpin(platform::ReadWriteLock* pin) {
  if (pin != nullptr) pin->UnlockShared();
}

IFileSys* KAZHelper::HandleOwner(uint32_t file) {
  if (const OpenHandle* found = OpenHandleOf(file)) return found->fileSystem;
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
  RootHold hold(this);
  if (file == 0) {
    RefuseArgument(u"KAZHelper::CloseFile() 无效的参数");
    return false;
  }
  IFileSys* fs = nullptr;
  {
    // Out of the tables first: a read or seek arriving now fails as one of an unknown handle,
    // and the wait below for one in flight holds no table lock.
    TableLock::Exclusive table(handleTableLock_);
    OpenHandle* found = OpenHandleOf(file);
    if (found == nullptr) {
      SetLastErrorCode(InvalidArgument);
      return false;
    }
    fs = found->fileSystem;
    *found = OpenHandle{};
    if (!preloadHandles_.empty()) preloadHandles_.erase(file);
  }
  return fs->CloseFile(file);
}

bool KAZHelper::ReadFile(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) {
  return PinnedRead(file, dest, count, bytesRead, true, u"KAZHelper::ReadFile() 无效的参数", true);
}

bool KAZHelper::ReadFileForPreLoad(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) {
  return PinnedRead(file, dest, count, bytesRead, false,
                    u"KAZHelper::ReadFileForPreLoad() 无效的参数", false);
}

bool KAZHelper::PinnedRead(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead,
                           bool pausePreloader, const char16_t* refuseLine, bool logFailure,
                           bool workerHandle) {
  if (file == 0 || dest == nullptr || count == 0 || bytesRead == nullptr) {
    RefuseArgument(refuseLine);
    return false;
  }
  // Threads reading at once settle on slots of their own for the locks and counters below.
  ThreadSlotClaim claim;
  IFileSys* fs = nullptr;
  platform::ReadWriteLock* pin = nullptr;
  if (!PinHandle(file, workerHandle, &fs, &pin)) {
    if (logFailure) {
      LogError(u"KAZHelper::ReadFile() 读取文件失败(file handle: %u, sizeToRead: %u)", file, count);
    }
    return false;
  }
  if (pausePreloader) preloader_.Pause();
  // The file system stays mounted until the pin is let go; the handle may be closed meanwhile,
  // and the read then fails as one of an unknown handle.
  const bool result = fs->ReadFile(file, dest, count, bytesRead);
  Unpin(pin);
  if (pausePreloader) preloader_.Resume();
  if (!result && logFailure) {
    LogError(u"KAZHelper::ReadFile() 读取文件失败(file handle: %u, sizeToRead: %u)", file, count);
  }
  return result;
}

int32_t KAZHelper::SeekFile(uint32_t file, int32_t offset, uint32_t origin) {
  if (file == 0 || origin > kFromEnd) {
    RefuseArgument(u"KAZHelper::SeekFile() 无效的参数");
    return -1;
  }
  return PinnedSeek(file, offset, origin, false);
}

int32_t KAZHelper::PinnedSeek(uint32_t file, int32_t offset, uint32_t origin, bool workerHandle) {
  // Pinned like a read: a seek changes only its handle's position, under the handle's own lock.
  ThreadSlotClaim claim;
  IFileSys* fs = nullptr;
  platform::ReadWriteLock* pin = nullptr;
  if (!PinHandle(file, workerHandle, &fs, &pin)) return -1;
  const int32_t position = fs->SeekFile(file, offset, origin);
  Unpin(pin);
  return position;
}

int32_t KAZHelper::GetFileSize(uint32_t file) {
  RootHold hold(this);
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
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::GetFileSize() 无效的参数");
    return -1;
  }
  return static_cast<int32_t>(GetFileSizeLocked(absolute));
}

bool KAZHelper::FileExists(const KAZ_WCHAR* path) {
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::FileExists() 无效的参数");
    return false;
  }
  const int32_t saved = GetLastErrorCode();
  bool exists = SearchRoots(absolute, [](IFileSys* fs, const std::u16string& rel) {
    return fs->FileExists(rel);
  });
  SetLastErrorCode(saved);
  return exists;
}

bool KAZHelper::GetFileInfo(const KAZ_WCHAR* path, FileInfo* info) {
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute) || info == nullptr) {
    RefuseArgument(u"KAZHelper::GetFileInfo() 无效的参数");
    return false;
  }
  SearchCode code;
  bool found = SearchRoots(absolute, [&](IFileSys* fs, const std::u16string& rel) {
    if (!fs->GetFileInfo(rel, info)) return false;
    if (fs->GetType() == kNativeFileSys && (info->attributes & kAttrDirectory) == 0 &&
        info->size > kMaxFileSize) {
      // A native file the interface cannot carry: refused as OpenFile refuses it.
      SetLastErrorCode(OpenFailed);
      LogError(u"KAZHelper::GetFileInfo() 文件%s大于2GiB-1字节，超出接口能表示的文件大小", absolute.c_str());
      return false;
    }
    return true;
  });
  if (found) {
    code.Succeeded();
  } else {
    code.Failed();
  }
  return found;
}

KAZFindHandle KAZHelper::FindFirstChild(const KAZ_WCHAR* path, FileInfo* info) {
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveHostPath(path, &absolute) || info == nullptr) {
    RefuseArgument(u"KAZHelper::FindFirstChild() 无效的参数");
    return nullptr;
  }
  IFileIterator* iterator = nullptr;
  SearchRoots(absolute, [&](IFileSys* fs, const std::u16string& rel) {
    iterator = fs->FindFirstChild(rel, info);
    if (iterator == nullptr) return false;
    openFinds_[iterator] = fs;
    return true;
  });
  return iterator;
}

bool KAZHelper::FindNextChild(KAZFindHandle find, FileInfo* info) {
  RootHold hold(this);
  if (find == nullptr || info == nullptr) {
    RefuseArgument(u"KAZHelper::FindNextChild() 无效的参数");
    return false;
  }
  IFileSys* fs = FindOwner(find);
  return fs && fs->FindNextChild(static_cast<IFileIterator*>(find), info);
}

bool KAZHelper::FindClose(KAZFindHandle find) {
  RootHold hold(this);
  if (find == nullptr) {
    RefuseArgument(u"KAZHelper::FindClose() 无效的参数");
    return false;
  }
  IFileSys* fs = FindOwner(find);
  if (fs == nullptr || !fs->FindClose(static_cast<IFileIterator*>(find))) return false;
  openFinds_.erase(static_cast<IFileIterator*>(find));
  return true;
}

}  // namespace kaz
