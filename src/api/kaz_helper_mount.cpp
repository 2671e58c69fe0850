// Mount table and the search over the mounted roots.
#include "api/kaz_helper.h"
#include "api/rewrite_leftovers.h"
#include "api/root_search.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "fs/vfile_sys.h"
#include "fs/win_file_sys.h"

namespace kaz {

// Attaches packs and native directories to mount points and takes them off again. Mount resolves
// both paths, refuses conflicting sources, loads a VFileSys or WinFileSys and passes it to
// AddMount under the id that Load returned; FindMount and PackOf lead from that id back to the
// file system. Unmount shuts out reads, closes handles and finds, unloads, then erases the entry.
// These steps run under the root lock, and table changes take handleTableLock_ as well, because
// PinHandle looks up handles without the root lock.
MountEntry* KAZHelper::FindMount(uint32_t fileSystemId) {
  auto found = mountTable_.find(fileSystemId);
  return found == mountTable_.end() ? nullptr : &found->second;
}

// A released id is taken as fitting because it was issued before; otherwise the next fresh id must
// lie below kCacheSlotCount.
bool KAZHelper::HasCacheSlotForNewId() const {
  return !fileSystemIds_.Released().empty() || fileSystemIds_.Next() < kCacheSlotCount;
}

uint32_t KAZHelper::AddMount(uint32_t id, std::unique_ptr<IFileSys> fs, const std::u16string& source,
                             const std::u16string& mountPoint, bool readOnly) {
  TableLock::Exclusive table(handleTableLock_);
  MountEntry& entry = mountTable_[id];
  entry.sourcePath = source;
  entry.mountPoint = mountPoint;
  entry.readOnly = readOnly;
  entry.fileSystem = std::move(fs);
  return id;
}

// The type check is what makes the static_cast valid. A null entry is accepted, so a lookup result
// can be passed straight in.
VFileSys* KAZHelper::PackOf(MountEntry* entry) {
  if (entry == nullptr || entry->fileSystem->GetType() != kPackFileSys) return nullptr;
  return static_cast<VFileSys*>(entry->fileSystem.get());
}

void KAZHelper::SetPackIOFactoryForTesting(std::function<std::unique_ptr<KAZ_IO>()> factory) {
  if (!factory) {
    packSetup_ = nullptr;
    return;
  }
  // The lambda keeps its own copy of factory. Mount runs it on a new pack before Load, so packs
  // that are already mounted keep the IO they have.
  packSetup_ = [factory](VFileSys& fs) { fs.EngineForTesting().SetNativeIOFactory(factory); };
}

uint32_t KAZHelper::Mount(const KAZ_WCHAR* source, const KAZ_WCHAR* mountPoint, const uint8_t* key,
                          uint32_t keyLength, bool readOnly) {
  RootHold hold(this);
  std::u16string sourceText, mountText;
  // An empty source (or one of blanks only, which paths lose) would otherwise resolve to the
  // work directory itself.
  if (!HostString(source, kMaxHostPath, &sourceText) || TrimPath(sourceText).empty() ||
      !HostString(mountPoint, kMaxHostPath, &mountText)) {
    RefuseArgument(u"KAZHelper::Mount() 无效的参数");
    return 0;
  }
  if (!initialized_) {
    LogError(u"KAZHelper::Mount() KAZHelper未初始化，Mount()失败");
    SetLastErrorCode(NotInitialized);
    return 0;
  }
  const std::u16string s = MakeAbsoluteNativePath(sourceText, workDirectory_);
  const std::u16string m = MakeAbsolutePath(mountText, workDirectory_);
  if (s.empty() || m.empty()) {
    RefuseArgument(u"KAZHelper::Mount() 无效的参数");
    return 0;
  }
  std::u16string f = s;
  if (HasArchiveMember(s)) {
    // f is the archive itself and serves the existence and directory tests, while Load gets the
    // full s. For C:\a\b.zip:c.kaz, cutting at the last colon leaves C:\a\b.zip.
    f = s.substr(0, s.rfind(u':'));
  } else {
    RestoreMissingPack(f, u"KAZHelper::Mount()");  // a pack that a stopped rewrite left aside
  }
  if (!PathExists(f)) {
    LogError(u"KAZHelper::Mount() 文件%s不存在，Mount()失败", f.c_str());
    SetLastErrorCode(NotFound);
    return 0;
  }
  for (auto& [id, entry] : mountTable_) {
    if (!PathEqualsNoCase(entry.sourcePath, s)) continue;
    // One source may be mounted twice just when both mounts are read-only and their mount points
    // differ. Read-only at two places passes; a writable mount on either side, or the same mount
    // point again, is refused.
    if (PathEqualsNoCase(entry.mountPoint, m) || !entry.readOnly || !readOnly) {
      LogError(u"KAZHelper::Mount() Mount失败，写模式下路径只能被Mount一次");
      SetLastErrorCode(MountConflict);
      return 0;
    }
  }
  // File system IDs index the cache's slot array directly; refuse one it has no slot for.
  if (!HasCacheSlotForNewId()) {
    RefuseArgument(u"KAZHelper::Mount() 无效的参数");
    return 0;
  }

  std::unique_ptr<IFileSys> fs;
  const bool isPack = !IsDirectoryPath(f);
  if (isPack) {
    auto pack = std::make_unique<VFileSys>(&fileSystemIds_, &fileHandles_, &fileDataCache_, &readStatistics_);
    if (packSetup_) packSetup_(*pack);
    fs = std::move(pack);
  } else {
    fs = std::make_unique<WinFileSys>(&fileSystemIds_, &fileHandles_, &fileDataCache_);
  }
  uint32_t fileCount = 0;
  const uint32_t id = fs->Load(s, key, keyLength, readOnly, &fileCount);
  if (id == 0) return 0;
  AddMount(id, std::move(fs), s, m, readOnly);
  // Writable mounts are not entered in the cache, since their content can change. Unmount calls
  // RemoveFileSystem for them all the same.
  if (isPack && readOnly && fileCount != 0) fileDataCache_.AddFileSystem(id, fileCount);
  return id;
}

bool KAZHelper::Unmount(uint32_t fileSystemId) {
  RootHold hold(this);
  if (fileSystemId == 0) {
    RefuseArgument(u"KAZHelper::Unmount() 无效的参数");
    return false;
  }
  MountEntry* entry = FindMount(fileSystemId);
  if (entry == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // Waits for pinned reads to finish and keeps new ones out, so no read is inside fs while its
  // handles are closed and it is unloaded.
  ExcludeReads(entry);
  IFileSys* fs = entry->fileSystem.get();
  fileDataCache_.RemoveFileSystem(fileSystemId);
  {
    TableLock::Exclusive table(handleTableLock_);
    for (uint32_t handle = 0; handle < openFiles_.size(); ++handle) {
      if (openFiles_[handle].fileSystem == fs) {
        fs->CloseFile(handle);
        preloadHandles_.erase(handle);
        openFiles_[handle] = OpenHandle{};
      }
    }
  }
  for (auto it = openFinds_.begin(); it != openFinds_.end();) {
    if (it->second == fs) {
      fs->FindClose(it->first);
      it = openFinds_.erase(it);
    } else {
      ++it;
    }
  }
  if (!fs->Unload()) return false;
  // Must come before the erase: excludedMounts_ holds a pointer to this entry, and the RootHold
  // destructor would otherwise follow it after the entry is gone. No read can slip in between, as
  // the handles of this mount have already left openFiles_.
  AdmitReads(entry);
  TableLock::Exclusive table(handleTableLock_);
  mountTable_.erase(fileSystemId);
  return true;
}

bool KAZHelper::GetKAZInfo(const KAZ_WCHAR* packPath, PackInfo* info) {
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveNativePath(packPath, &absolute) || info == nullptr) {
    RefuseArgument(u"KAZHelper::GetKAZInfo() 无效的参数");
    return false;
  }
  for (auto& [id, entry] : mountTable_) {
    VFileSys* pack = PackOf(&entry);
    if (pack != nullptr && PathEqualsNoCase(entry.sourcePath, absolute)) {
      pack->GetPackInfo(info);
      return true;
    }
  }
  const int32_t saved = GetLastErrorCode();
  if (!HasArchiveMember(absolute)) RestoreMissingPack(absolute, u"KAZHelper::GetKAZInfo()");
  VFileSys reader(&fileSystemIds_, &fileHandles_, &fileDataCache_, nullptr);
  // ReadPackInfoV1 is tried when the first reader fails. If it succeeds, the error code from
  // before both attempts is put back.
  if (reader.ReadPackInfo(absolute, info) || reader.ReadPackInfoV1(absolute, info)) {
    SetLastErrorCode(saved);
    return true;
  }
  return false;
}

bool KAZHelper::GetFilePathByFileIndex(uint32_t fileSystemId, uint32_t fileIndex,
                                       std::u16string* path) {
  RootHold hold(this);
  if (fileSystemId == 0 || path == nullptr) {
    RefuseArgument(u"KAZHelper::GetFilePathByFileIndex() 无效的参数");
    return false;
  }
  MountEntry* entry = FindMount(fileSystemId);
  if (entry == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  VFileSys* pack = PackOf(entry);
  if (pack == nullptr) {
    LogError(u"KAZHelper::GetFilePathByFileIndex() kazRoot对应的IFileSys类型不正确");
    SetLastErrorCode(NotAPack);
    return false;
  }
  if (!pack->GetPathByFileIndex(fileIndex, path)) {
    SetLastErrorCode(NotFound);
    return false;
  }
  return true;
}

}  // namespace kaz
