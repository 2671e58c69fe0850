// Creating packs, files and directories, filling and deleting files, re-keying and upgrading.
#include "api/kaz_helper.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/host_text.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "fs/content_writer.h"
#include "fs/vfile_sys.h"

#include <cstring>
#include <memory>

namespace kaz {

// Changes the content of mounted roots and creates or upgrades packs. CreateFile, FillFile,
// DeleteFile and UpdateKey check their arguments, then get the entry from WritableMount, which
// refuses unknown ids and read-only mounts and waits out reads in flight. Reads stay excluded
// until the outermost RootHold ends, so WritableMount has to be called with one in place.
// CreateKAZFile adds a new writable mount, whereas UpgradeToV2 works on a pack path through a
// temporary VFileSys and leaves the mount table alone.
MountEntry* KAZHelper::WritableMount(uint32_t fileSystemId, const char16_t* readOnlyLine) {
  MountEntry* entry = FindMount(fileSystemId);
  if (entry == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return nullptr;
  }
  if (entry->readOnly) {
    LogError(readOnlyLine, entry->sourcePath.c_str());
    SetLastErrorCode(ReadOnlyRoot);
    return nullptr;
  }
  ExcludeReads(entry);
  return entry;
}

uint32_t KAZHelper::CreateKAZFile(const KAZ_WCHAR* packPath, const PackCreateParams* params,
                                  const KAZ_WCHAR* mountPoint) {
  RootHold hold(this);
  std::u16string pack, mount;
  if (!ResolveHostPath(packPath, &pack) || !ResolveHostPath(mountPoint, &mount) ||
      params == nullptr) {
    RefuseArgument(u"KAZHelper::CreateKAZFile() 无效的参数");
    return 0;
  }
  // Tested before CreateAndLoad, so that a refusal for want of a cache slot does not leave a new
  // pack behind.
  if (!HasCacheSlotForNewId()) {
    RefuseArgument(u"KAZHelper::CreateKAZFile() 无效的参数");
    return 0;
  }
  auto fs = std::make_unique<VFileSys>(&fileSystemIds_, &fileHandles_, &fileDataCache_,
                                       &readStatistics_);
  if (packIOFactory_) fs->EngineForTesting().SetNativeIOFactory(packIOFactory_);
  const uint32_t id = fs->CreateAndLoad(pack, *params);
  if (id == 0) return 0;
  return AddMount(id, std::move(fs), pack, mount, false);
}

// Recurses up to the first ancestor that exists, then creates downwards. For a file c in b in a,
// with neither directory present, a is created first and then a\b. The empty parent of a top-level
// name ends the recursion. If a level fails, the directories created before it remain.
bool KAZHelper::CreateParentDirectories(IFileSys* fs, const std::u16string& path) {
  const std::u16string parent = ParentPath(path);
  if (parent.empty() || fs->FileExists(parent)) return true;
  if (!CreateParentDirectories(fs, parent)) return false;
  return fs->CreateFile(parent, true, 0, 0);
}

bool KAZHelper::CreateFile(uint32_t fileSystemId, const KAZ_WCHAR* path, bool isDirectory,
                           int32_t filterType, uint32_t sliceSize) {
  RootHold hold(this);
  const std::u16string p = RootRelativePath(path);
  // -1 (none), 0 (the pack's default) and the filters every pack has; any other type would
  // leave an entry that can never be filled or read.
  const bool knownFilter = filterType >= -1 && filterType <= kFilterAes;
  // The mask demands a multiple of 4096: 0 and 65536 pass, while 5000 leaves 904 and is refused.
  if (fileSystemId == 0 || p.empty() || (sliceSize & 0xFFF) != 0 || !knownFilter) {
    RefuseArgument(u"KAZHelper::CreateFile() 无效的参数");
    return false;
  }
  MountEntry* entry = WritableMount(fileSystemId, u"KAZHelper::CreateFile() 源%s以只读方式打开，不能修改源");
  if (entry == nullptr) return false;
  IFileSys* fs = entry->fileSystem.get();
  uint8_t filter = 0;
  // For a pack, 0 selects its default filter, -1 leaves filter at 0, and other values are passed
  // on as given. Other roots get filter 0 and slice size 0, whatever the caller asked for.
  if (VFileSys* pack = PackOf(entry)) {
    if (filterType == 0) {
      filter = pack->DefaultFilterType();
    } else if (filterType != -1) {
      filter = static_cast<uint8_t>(filterType);
    }
  } else {
    sliceSize = 0;
  }
  if (!CreateParentDirectories(fs, p)) {
    const std::u16string parent = ParentPath(p);
    LogError(u"KAZHelper::CreateFile() 创建文件%s失败，创建其父目录%s失败", p.c_str(), parent.c_str());
    return false;
  }
  if (!fs->CreateFile(p, isDirectory, filter, sliceSize)) {
    LogError(u"KAZHelper::CreateFile() 创建文件%s失败", p.c_str());
    return false;
  }
  return true;
}

bool KAZHelper::FillFile(uint32_t fileSystemId, const KAZ_WCHAR* path, const void* data,
                         uint32_t size) {
  RootHold hold(this);
  const std::u16string p = RootRelativePath(path);
  if (fileSystemId == 0 || p.empty() || data == nullptr || size == 0) {
    RefuseArgument(u"KAZHelper::FillFile() 无效的参数");
    return false;
  }
  MountEntry* entry = WritableMount(fileSystemId, u"KAZHelper::FillFile() 源%s以只读方式打开，不能修改源");
  if (entry == nullptr) return false;
  // Packs and native directories take the host's bytes as they are; other roots get a copy.
  bool supported = true;
  // Two outcomes must be kept apart: supported set to false selects the buffered WriteFile path
  // below, while a null writer with supported still true is a failure.
  std::unique_ptr<ContentWriter> writer = OpenContentWriter(entry->fileSystem.get(), p, size, &supported);
  bool ok = false;
  if (supported) {
    ok = writer != nullptr && writer->Append(static_cast<const uint8_t*>(data), size) && writer->Finish();
  } else {
    Buffer buffer;
    if (!buffer.SetBufferSize(size)) return false;
    std::memcpy(buffer.Data(), data, size);
    buffer.SetSize(size);
    ok = entry->fileSystem->WriteFile(p, buffer);
  }
  if (!ok) {
    LogError(u"KAZHelper::FillFile() 写buffer(size: %u)到文件%s失败", size, p.c_str());
    return false;
  }
  return true;
}

bool KAZHelper::DeleteTree(IFileSys* fs, const std::u16string& directory) {
  FileInfo info;
  IFileIterator* iterator = fs->FindFirstChild(directory, &info);
  // No first child means there is nothing to descend into, so the directory itself is deleted at
  // once.
  if (iterator == nullptr) return fs->DeleteFile(directory);
  bool ok = true;
  do {
    const std::u16string child = JoinPath(directory, FromHostText(info.name));
    // Each child goes before its parent, with subdirectories emptied by recursion. The first
    // failure ends the loop, and what was deleted up to then stays deleted.
    ok = (info.attributes & kAttrDirectory) ? DeleteTree(fs, child) : fs->DeleteFile(child);
  } while (ok && fs->FindNextChild(iterator, &info));
  // This iterator came straight from fs and is not in openFinds_, so Unmount would not close it.
  // It is closed on failure too, and before the directory it enumerates is deleted.
  fs->FindClose(iterator);
  return ok && fs->DeleteFile(directory);
}

bool KAZHelper::DeleteFile(uint32_t fileSystemId, const KAZ_WCHAR* path) {
  RootHold hold(this);
  const std::u16string p = RootRelativePath(path);
  if (fileSystemId == 0 || p.empty()) {
    RefuseArgument(u"KAZHelper::DeleteFile() 无效的参数");
    return false;
  }
  const char16_t kFailed[] = u"KAZHelper::DeleteFile() 删除文件%s失败";
  MountEntry* entry = WritableMount(fileSystemId, u"KAZHelper::DeleteFile() 源%s以只读方式打开，不能修改源");
  if (entry == nullptr) {
    LogError(kFailed, p.c_str());
    return false;
  }
  IFileSys* fs = entry->fileSystem.get();
  FileInfo info;
  if (!fs->GetFileInfo(p, &info)) {
    LogError(kFailed, p.c_str());
    return false;
  }
  // DeleteFile on the file system is used directly for plain files; directories go through
  // DeleteTree so that their content is removed first.
  const bool ok = (info.attributes & kAttrDirectory) ? DeleteTree(fs, p) : fs->DeleteFile(p);
  if (!ok) LogError(kFailed, p.c_str());
  return ok;
}

bool KAZHelper::UpdateKey(uint32_t fileSystemId, const uint8_t* key, uint32_t keyLength) {
  RootHold hold(this);
  if (fileSystemId == 0) {
    RefuseArgument(u"KAZHelper::UpdateKey() 无效的参数");
    return false;
  }
  MountEntry* entry =
      WritableMount(fileSystemId, u"KAZHelper::UpdateKey() kaz文件%s以只读方式打开，不能修改kaz文件");
  if (entry == nullptr) return false;
  // The read-only test has already run inside WritableMount, so a read-only native directory
  // reports ReadOnlyRoot and a writable one reports NotAPack.
  VFileSys* pack = PackOf(entry);
  if (pack == nullptr) {
    LogError(u"KAZHelper::UpdateKey() kazRoot对应的IFileSys类型不正确");
    SetLastErrorCode(NotAPack);
    return false;
  }
  if (!pack->UpdateKey(key, keyLength)) {
    LogError(u"KAZHelper::UpdateKey() 更新kaz文件%s的密钥失败", entry->sourcePath.c_str());
    return false;
  }
  return true;
}

bool KAZHelper::UpgradeToV2(const KAZ_WCHAR* packPath, int32_t wideNames, const uint8_t* key,
                            int32_t keyLength, UpgradeProgress* progress) {
  std::u16string text;
  if (!HostString(packPath, kMaxHostPath, &text)) {
    RefuseArgument(u"KAZHelper::UpgradeToV2() 无效的参数");
    return false;
  }
  std::u16string absolute;
  {
    // The root lock is needed just to read workDirectory_. It is let go before the upgrade, so
    // other calls on the root need not wait for the whole conversion.
    RootHold hold(this);
    absolute = MakeAbsolutePath(text, workDirectory_);
  }
  if (absolute.empty()) {
    RefuseArgument(u"KAZHelper::UpgradeToV2() 无效的参数");
    return false;
  }
  // The temporary object has allocators of its own: the root's are used only under its lock.
  IdAllocator ids, handles;
  VFileSys upgrader(&ids, &handles, nullptr, nullptr);
  // Only the low byte of wideNames counts: 1 gives true, while 256 (0x100) gives false.
  return upgrader.UpgradeToVer2(progress, absolute, (wideNames & 0xFF) != 0, key,
                                static_cast<uint32_t>(keyLength));
}

}  // namespace kaz
