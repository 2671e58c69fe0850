#include "api/pack_rewriter.h"

#include <cstring>

#include "api/kaz_helper.h"
#include "foundation/host_text.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "io/kaz_io.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace kaz {

namespace {

const char16_t kOldMount[] = u"old_data";
const char16_t kNewMount[] = u"new_data";
constexpr size_t kPackPathUnits = 511;  // 512 with the terminator
constexpr uint32_t kKeyTextBytes = 32;

bool IsDirectoryInfo(const FileInfo& info) { return (info.attributes & kAttrDirectory) != 0; }

std::u16string NameOf(const FileInfo& info) {
  return FromHostText(info.name);
}

// A host path below one of the two mount points; `inner` is "" or begins with a backslash.
std::u16string Below(const char16_t* mountPoint, const std::u16string& inner) {
  return mountPoint + inner;
}

}  // namespace

PackRewriter::PackRewriter(KAZHelper* root, const std::vector<SequenceGroup>* groups,
                           const std::u16string& workDirectory)
    : root_(root), groups_(groups), workDirectory_(workDirectory) {}

const SequenceGroup* PackRewriter::FindGroup(const uint8_t uuid[16]) const {
  for (const SequenceGroup& group : *groups_) {
    if (std::memcmp(group.uuid.data(), uuid, group.uuid.size()) == 0) return &group;
  }
  return nullptr;
}

bool PackRewriter::Rewrite(const SequencePackSpec& packSpec) {
  std::u16string shown;
  std::u16string pack;
  if (HostString(packSpec.packPath, kPackPathUnits, &shown)) pack = MakeAbsoluteNativePath(shown, workDirectory_);
  // The key text field holds 32 bytes; a longer length would read past it.
  if (pack.empty() || packSpec.keyLength > kKeyTextBytes) {
    LogError(u"SequenceKAZ() 无效参数");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // What a stopped rewrite left: the pack put back when it is missing, the stray files removed.
  // (A pack inside a ZIP archive cannot be rewritten; its creation step says so.)
  if (!HasArchiveMember(pack) && !ClearRewriteLeftovers(pack, ops_)) {
    if (!platform::NativePathExists(pack)) {
      LogError(u"SequenceKAZ() kaz包：%s不存在", shown.c_str());
      SetLastErrorCode(NotFound);
    } else if (GetLastErrorCode() != MountConflict) {
      SetLastErrorCode(AlreadyExists);  // the ".new" in the way is named by the line above
    }
    return false;
  }
  const HostText packText = ToHostText(pack);
  const KAZ_WCHAR* packPath = packText.c_str();

  // A first load repairs a pack that a crashed writer left marked (a repair takes the pack's lock
  // itself); the pack is then read again under the lock below.
  const HostText oldMount = ToHostText(kOldMount);
  uint32_t oldId = root_->Mount(packPath, oldMount.c_str(), packSpec.keyText, packSpec.keyLength, true);
  if (oldId == 0) return false;
  root_->Unmount(oldId);
  if (beforeLock_) beforeLock_();
  // The old file is replaced at the end: a writer elsewhere would lose its changes, and one that
  // changed it while it was read would leave a copy made from tables that no longer match its
  // blocks. Held from before the pack is read until the replacement is done.
  platform::FileLock hold;
  if (hold.TryLock(pack) == platform::FileLockResult::kHeld) {
    LogError(u"SequenceKAZ() kaz包：%s，正被另一个KAZ对象或进程以写模式打开", shown.c_str());
    SetLastErrorCode(MountConflict);
    return false;
  }
  oldId = root_->Mount(packPath, oldMount.c_str(), packSpec.keyText, packSpec.keyLength, true);
  if (oldId == 0) return false;
  PackInfo info;  // from the mount: nothing read again
  std::memset(&info, 0, sizeof(info));
  root_->GetKAZInfo(packPath, &info);
  const SequenceGroup* group = FindGroup(info.uuid);
  if (group == nullptr) {
    LogError(u"SequenceKAZ() kaz包：%s，未找到对应序列化信息", shown.c_str());
    root_->Unmount(oldId);
    return false;
  }

  PackCreateParams params;
  std::memset(&params, 0, sizeof(params));
  params.unitSize = info.unitSize;
  params.dataStartLow = info.dataStartLow;
  params.dataStartHigh = info.dataStartHigh;
  params.packType = info.packType;
  std::memcpy(params.keyText, packSpec.keyText, kKeyTextBytes);
  params.keyLength = packSpec.keyLength;

  const std::u16string fresh = NewPackPathOf(pack);
  const uint32_t newId = root_->CreateKAZFile(ToHostText(fresh).c_str(), &params,
                                              ToHostText(kNewMount).c_str());
  if (newId == 0) {
    root_->Unmount(oldId);
    Discard(fresh);
    return false;
  }

  const bool copied = CreateDirectories(oldId, newId, std::u16string()) &&
                      CopyRecorded(oldId, newId, *group, shown) &&
                      CopyOthers(oldId, newId, std::u16string(), group->indexSet);
  const bool oldUnmounted = root_->Unmount(oldId);
  // The new pack's tables are written here.
  const bool newUnmounted = root_->Unmount(newId);
  if (!copied || !oldUnmounted || !newUnmounted) {
    Discard(fresh);
    return false;
  }
  if (!platform::CanReplaceLockedFile()) hold.Unlock();
  return Replace(pack, fresh, shown);
}

bool PackRewriter::CreateDirectories(uint32_t oldId, uint32_t newId, const std::u16string& directory) {
  std::vector<std::pair<std::u16string, uint8_t>> children;  // path and filter type
  FileInfo info;
  KAZFindHandle find = root_->FindFirstChild(ToHostText(Below(kOldMount, directory)).c_str(), &info);
  if (find != nullptr) {
    do {
      if (IsDirectoryInfo(info)) children.emplace_back(directory + u"\\" + NameOf(info), info.filterType);
    } while (root_->FindNextChild(find, &info));
    root_->FindClose(find);
  }
  for (const auto& [path, filterType] : children) {
    // A directory's filter type is kept as it is (none is -1 here, since 0 means the default).
    const int32_t filter = filterType == 0 ? -1 : filterType;
    if (!root_->CreateFile(newId, ToHostText(path).c_str(), true, filter, 0)) return false;
    if (!CreateDirectories(oldId, newId, path)) return false;
  }
  return true;
}

bool PackRewriter::CopyRecorded(uint32_t oldId, uint32_t newId, const SequenceGroup& group,
                                const std::u16string& shownPath) {
  std::set<uint32_t> done;
  for (uint32_t index : group.fileIndices) {
    // A hand-made file may repeat an index; the first place counts.
    if (!done.insert(index).second) continue;
    std::u16string path;
    if (!root_->GetFilePathByFileIndex(oldId, index, &path)) {
      LogError(u"SequenceKAZ() kaz包：%s，文件索引%u不存在", shownPath.c_str(), index);
      return false;
    }
    if (path.empty() || path[0] != u'\\') path.insert(path.begin(), u'\\');
    // Directories hold no data; the walk creates them. Copying one here would copy its tree.
    FileInfo info;
    if (root_->GetFileInfo(ToHostText(Below(kOldMount, path)).c_str(), &info) &&
        IsDirectoryInfo(info)) {
      continue;
    }
    const HostText text = ToHostText(path);
    const KAZ_WCHAR* p = text.c_str();
    if (!root_->CopyFiles(oldId, p, newId, p, nullptr)) return false;
  }
  return true;
}

bool PackRewriter::CopyOthers(uint32_t oldId, uint32_t newId, const std::u16string& directory,
                              const std::set<uint32_t>& recorded) {
  struct Child {
    std::u16string path;
    bool isDirectory;
    uint32_t fileIndex;
  };
  // The listing is taken whole and closed before descending, so one enumeration is open at a time.
  std::vector<Child> children;
  FileInfo info;
  const std::u16string listed = Below(kOldMount, directory);
  KAZFindHandle find = root_->FindFirstChild(ToHostText(listed).c_str(), &info);
  if (find != nullptr) {
    do {
      children.push_back(Child{directory + u"\\" + NameOf(info), IsDirectoryInfo(info), info.fileIndex});
    } while (root_->FindNextChild(find, &info));
    root_->FindClose(find);
  }
  for (const Child& child : children) {
    const HostText text = ToHostText(child.path);
    const KAZ_WCHAR* p = text.c_str();
    if (child.isDirectory) {
      const std::u16string there = Below(kNewMount, child.path);
      if (!root_->FileExists(ToHostText(there).c_str()) &&
          !root_->CreateFile(newId, p, true, 0, 0)) {
        return false;
      }
      if (!CopyOthers(oldId, newId, child.path, recorded)) return false;
    } else if (recorded.count(child.fileIndex) == 0) {
      if (!root_->CopyFiles(oldId, p, newId, p, nullptr)) return false;
    }
  }
  return true;
}

bool PackRewriter::Replace(const std::u16string& pack, const std::u16string& fresh,
                           const std::u16string& shownPath) {
  // The new pack is complete and closed. One replace switches the name over; it fails as a whole.
  if (!ops_.replace(fresh, pack)) {
    SetLastErrorCode(DeleteFailed);
    LogError(u"SequenceKAZ() kaz包：%s，新文件%s替换旧文件失败，旧文件保持不变", shownPath.c_str(), fresh.c_str());
    Discard(fresh);
    return false;
  }
  return true;
}

void PackRewriter::Discard(const std::u16string& fresh) {
  const int32_t saved = GetLastErrorCode();
  ops_.remove(fresh);
  SetLastErrorCode(saved);
}

}  // namespace kaz
