// Replacing the stored bytes of a file that holds data (re-encryption under a new key), and a
// file set aside while a new one is made at its path.
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/name_table.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

FileEntry* VFileSysBase::NoteReplacedData(const std::u16string& path, ReplacedData* old) {
  FileEntry* entry = WritableFile(path);
  if (entry == nullptr) return nullptr;
  old->blocks.clear();
  if (entry->firstBlock != 0 && !ReadChainBlocks(*entry, &old->blocks)) return nullptr;
  old->firstBlock = entry->firstBlock;
  old->storedSize = entry->storedSize;
  old->contentSize = entry->contentSize;
  return entry;
}

bool VFileSysBase::ReplaceFileData(const std::u16string& path, const void* bytes, uint32_t storedSize,
                                   uint32_t contentSize, ReplacedData* old) {
  FileEntry* entry = NoteReplacedData(path, old);
  if (entry == nullptr) return false;

  entry->firstBlock = 0;
  if (!WriteFile(path, bytes, storedSize, contentSize)) {
    entry->firstBlock = old->firstBlock;
    entry->storedSize = old->storedSize;
    entry->contentSize = old->contentSize;
    return false;
  }
  if (storedSize == 0) {
    entry->storedSize = 0;
    entry->contentSize = contentSize;
  }
  tablesModified_ = true;
  return true;
}

// Must wait until the old data is no longer needed, as Revert cannot follow it.
void VFileSysBase::CommitReplacedData(ReplacedData* old) {
  releasedBlocks_.insert(releasedBlocks_.end(), old->blocks.begin(), old->blocks.end());
  old->blocks.clear();
}

bool VFileSysBase::RevertReplacedData(const std::u16string& path, ReplacedData* old) {
  FileEntry* entry = FindEntry(path);
  if (entry == nullptr) return false;
  std::deque<FreeBlock> written = std::move(old->written);
  old->written.clear();
  if (written.empty() && entry->firstBlock != 0 && !ReadChainBlocks(*entry, &written)) return false;
  releasedBlocks_.insert(releasedBlocks_.end(), written.begin(), written.end());
  entry->firstBlock = old->firstBlock;
  entry->storedSize = old->storedSize;
  entry->contentSize = old->contentSize;
  old->blocks.clear();
  tablesModified_ = true;
  return true;
}

bool VFileSysBase::SetAside(const std::u16string& path, SetAsideFile* aside) {
  if (!loaded_ || readOnly_) {
    SetLastErrorCode(ReadOnlyRoot);
    return false;
  }
  const std::u16string parentPath = ParentPath(path);
  auto parentIt = pathMap_.find(std::u16string_view(parentPath));
  auto it = pathMap_.find(std::u16string_view(path));
  if (path == u"\\" || parentIt == pathMap_.end() || it == pathMap_.end()) {
    SetLastErrorCode(NotFound);
    return false;
  }
  FileEntry* entry = it->second;
  if (entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return false;
  }
  std::deque<FreeBlock> blocks;
  if (entry->firstBlock != 0 && !ReadChainBlocks(*entry, &blocks)) return false;
  UnlinkEntry(entry, parentIt->second);
  pathMap_.erase(it);
  aside->path = path;
  aside->entry = std::move(slots_[entry->index].entry);
  aside->blocks = std::move(blocks);
  header_.fdtSize -= kFdtRecordSize;
  header_.nameTableOffset -= kFdtRecordSize;
  tablesModified_ = true;
  return true;
}

void VFileSysBase::ReleaseSetAside(SetAsideFile* aside) {
  if (aside->entry == nullptr) return;
  releasedBlocks_.insert(releasedBlocks_.end(), aside->blocks.begin(), aside->blocks.end());
  aside->blocks.clear();
  aside->entry.reset();
}

bool VFileSysBase::RestoreSetAside(SetAsideFile* aside) {
  if (aside->entry == nullptr) return true;
  if (Exists(aside->path) && !DeleteFile(aside->path)) return false;
  const std::u16string parentPath = ParentPath(aside->path);
  auto parentIt = pathMap_.find(std::u16string_view(parentPath));
  if (parentIt == pathMap_.end() || !parentIt->second->IsDirectory()) {
    SetLastErrorCode(NoParentDirectory);  // the parent went too: the file stays set aside
    return false;
  }
  FileEntry* entry = aside->entry.get();
  NameSlot& slot = slots_[entry->index];
  slot.entry = std::move(aside->entry);
  auto it = pathMap_.emplace(std::u16string_view(slot.name), entry).first;
  LinkEntry(it, parentIt->second, parentPath);
  header_.fdtSize += kFdtRecordSize;
  header_.nameTableOffset += kFdtRecordSize;
  aside->blocks.clear();
  tablesModified_ = true;
  return true;
}

bool VFileSysBase::DiscardCreated(const std::u16string& path) {
  const FileEntry* entry = FindEntry(path);
  if (entry == nullptr) return false;
  const uint32_t index = entry->index;
  if (stream_.open && stream_.fileIndex == index) AbortFileData();
  if (!DeleteFile(path)) return false;
  if (index + 1 == slots_.size() && index >= loadedNames_) {
    header_.nameTableSize -= static_cast<uint32_t>(kNameRecordPrefix + NameRecordBytes(slots_.back()).size());
    slots_.pop_back();
    platform::ScopedLock hold(chainLock_);
    readChains_.erase(index);
  }
  return true;
}

}  // namespace kaz
