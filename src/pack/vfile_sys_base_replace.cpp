// Replacing the stored bytes of a file that holds data (re-encryption under a new key).
#include "foundation/error.h"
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

void VFileSysBase::CommitReplacedData(ReplacedData* old) {
  releasedBlocks_.insert(releasedBlocks_.end(), old->blocks.begin(), old->blocks.end());
  old->blocks.clear();
}

bool VFileSysBase::RevertReplacedData(const std::u16string& path, ReplacedData* old) {
  FileEntry* entry = FindEntry(path);
  if (entry == nullptr) return false;
  std::deque<FreeBlock> written;
  if (entry->firstBlock != 0 && !ReadChainBlocks(*entry, &written)) return false;
  releasedBlocks_.insert(releasedBlocks_.end(), written.begin(), written.end());
  entry->firstBlock = old->firstBlock;
  entry->storedSize = old->storedSize;
  entry->contentSize = old->contentSize;
  old->blocks.clear();
  tablesModified_ = true;
  return true;
}

}  // namespace kaz
