// VFileSysBase: entries, space allocation, file data and the table writing.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "filters/rw_filter.h"
#include "filters/rw_filter_mgr.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/fdt_codec.h"
#include "pack/io_util.h"
#include "pack/name_table.h"
#include "pack/table_check.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

namespace {

// Payloads up to this size go out in one write together with their block header; larger ones
// are written straight from the caller's bytes after the header, saving a copy of the payload.
constexpr uint32_t kCoalescedWriteLimit = 64 * 1024;

}  // namespace

bool VFileSysBase::WriteDirtyByte(uint8_t value) {
  return WriteAt(*io_, handle_, kDirtyByteOffset, &value, 1) && io_->FlushFile(handle_);
}

// The mark counts only once it is flushed: until then nothing the backup relies on is touched.
// A failed attempt may still have reached the disk, so from the first attempt on the backup is
// kept unless the mark is cleared again.
bool VFileSysBase::MarkDirty() {
  if (dirtyMarked_) return true;
  markAttempted_ = true;
  if (!WriteDirtyByte(1)) return false;
  dirtyMarked_ = true;
  return true;
}

void VFileSysBase::LinkEntry(PathMap::iterator it, FileEntry* parent, const std::u16string& parentPath) {
  // The entry just before this one in path order is the parent itself (this entry becomes its
  // first child), or lies in the subtree of the previous sibling.
  FileEntry* e = it->second;
  FileEntry* previous = std::prev(it)->second;
  const std::u16string_view previousPath = std::prev(it)->first;
  if (PackPathsEqual(previousPath, parentPath)) {
    e->prevSibling = nullptr;
    e->nextSibling = parent->firstChild;
    if (parent->firstChild != nullptr) parent->firstChild->prevSibling = e;
    parent->firstChild = e;
    return;
  }
  FileEntry* sibling = previous;
  if (!PackPathsEqual(PackParentOf(previousPath), parentPath)) {
    const size_t n = parentPath.size() + (parentPath.back() == u'\\' ? 0 : 1);
    const size_t cut = previousPath.find(u'\\', n);
    sibling = pathMap_.find(previousPath.substr(0, cut))->second;
  }
  e->prevSibling = sibling;
  e->nextSibling = sibling->nextSibling;
  if (sibling->nextSibling != nullptr) sibling->nextSibling->prevSibling = e;
  sibling->nextSibling = e;
}

void VFileSysBase::UnlinkEntry(FileEntry* entry, FileEntry* parent) {
  if (entry->prevSibling != nullptr) {
    entry->prevSibling->nextSibling = entry->nextSibling;
  } else {
    parent->firstChild = entry->nextSibling;
  }
  if (entry->nextSibling != nullptr) entry->nextSibling->prevSibling = entry->prevSibling;
  entry->prevSibling = nullptr;
  entry->nextSibling = nullptr;
}

bool VFileSysBase::CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType,
                              uint32_t sliceSize) {
  if (!loaded_ || readOnly_) {
    SetLastErrorCode(ReadOnlyRoot);
    return false;
  }
  if (!IsValidPackName(path)) {
    LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，文件名无效", path.c_str());
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  const std::string utf8 = NameToUtf8(path);
  if (!DecodesTo(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), path)) {
    // An unpaired surrogate has no UTF-8 form: the name would come back as another one.
    LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，文件名无效", path.c_str());
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (utf8.size() > kMaxWrittenNameBytes) {
    LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，文件名过长", path.c_str());
    SetLastErrorCode(NameTooLong);
    return false;
  }
  const std::u16string parentPath = ParentPath(path);
  FileEntry* parent = nullptr;
  if (!parentPath.empty()) {
    auto it = pathMap_.find(std::u16string_view(parentPath));
    if (it == pathMap_.end()) {
      LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，父目录不存在", path.c_str());
      SetLastErrorCode(NoParentDirectory);
      return false;
    }
    parent = it->second;
    if (!parent->IsDirectory()) {
      LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，父路径为文件", path.c_str());
      SetLastErrorCode(ParentIsFile);
      return false;
    }
  } else if (!isDirectory) {
    LogError(u"VFileSysBase::CreateFile() 创建文件%s失败，路径为根目录", path.c_str());
    SetLastErrorCode(IsDirectory);
    return false;
  }
  if (Exists(path)) {
    LogError(u"VFileSysBase::CreateFile 创建文件%s失败，文件已经存在", path.c_str());
    SetLastErrorCode(AlreadyExists);
    return false;
  }
  if (header_.fdtSize > UINT32_MAX - kFdtRecordSize ||
      header_.nameTableSize > UINT32_MAX - kNameRecordPrefix - utf8.size()) {
    SetLastErrorCode(InvalidArgument);  // the tables' 32-bit sizes are exhausted
    return false;
  }

  auto entry = std::make_unique<FileEntry>();
  entry->index = static_cast<uint32_t>(slots_.size());
  entry->flags = isDirectory ? kEntryDirectory : (filterType != kFilterNone ? kEntryFiltered : kEntryPlain);
  entry->filterType = filterType;
  entry->sliceSize = sliceSize;
  FileEntry* e = entry.get();
  slots_.push_back(NameSlot{PackName(path, &nameArena_), std::move(entry)});
  auto it = pathMap_.emplace(std::u16string_view(slots_.back().name), e).first;
  if (parent != nullptr) LinkEntry(it, parent, parentPath);

  header_.fdtSize += kFdtRecordSize;
  header_.nameTableOffset += kFdtRecordSize;
  header_.nameTableSize += static_cast<uint32_t>(kNameRecordPrefix + utf8.size());
  tablesModified_ = true;
  return true;
}

bool VFileSysBase::CheckBlock(uint64_t offset, uint32_t unitCount) const {
  return unitCount != 0 && offset >= header_.dataStart && offset < header_.fdtOffset &&
         static_cast<uint64_t>(unitCount) * header_.unitSize <= header_.fdtOffset - offset;
}

// The blocks of a file's chain, up to the one where the capacities cover its stored size. Every
// block must lie in the data area and no two may overlap, so that releasing them can never put
// the header, the tables or one block twice into the free list.
bool VFileSysBase::ReadChainBlocks(const FileEntry& entry, std::deque<FreeBlock>* blocks) {
  uint64_t offset = entry.firstBlock;
  uint64_t capacity = 0;
  while (offset != 0) {
    uint8_t bytes[kBlockHeaderSize];
    if (!ReadAt(*io_, handle_, offset, bytes, kBlockHeaderSize)) return false;
    FreeBlock block;
    block.offset = offset;
    uint64_t next = 0;
    if (!DecodeBlockHeader(bytes, &block.unitCount, &next) || !CheckBlock(offset, block.unitCount)) {
      SetLastErrorCode(BadBlockTag);
      return false;
    }
    blocks->push_back(block);
    capacity += BlockCapacity(block.unitCount, header_.unitSize);
    if (capacity >= entry.storedSize) break;
    offset = next;
  }
  std::vector<FreeBlock> sorted(blocks->begin(), blocks->end());
  std::sort(sorted.begin(), sorted.end(),
            [](const FreeBlock& a, const FreeBlock& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].offset + static_cast<uint64_t>(sorted[i - 1].unitCount) * header_.unitSize >
        sorted[i].offset) {
      SetLastErrorCode(BadBlockTag);
      return false;
    }
  }
  return true;
}

bool VFileSysBase::DeleteFile(const std::u16string& path) {
  if (!loaded_ || readOnly_) {
    SetLastErrorCode(ReadOnlyRoot);
    return false;
  }
  if (path == u"\\") {
    LogError(u"VFileSysBase::DeleteFile() 不能删除根目录");
    SetLastErrorCode(DeleteRoot);
    return false;
  }
  const std::u16string parentPath = ParentPath(path);
  auto parentIt = pathMap_.find(std::u16string_view(parentPath));
  if (parentIt == pathMap_.end()) {
    LogError(u"VFileSysBase::DeleteFile() 删除文件%s失败，查找父目录%s失败", path.c_str(), parentPath.c_str());
    SetLastErrorCode(NotFound);
    return false;
  }
  auto it = pathMap_.find(std::u16string_view(path));
  if (it == pathMap_.end()) {
    SetLastErrorCode(NotFound);
    return false;
  }
  FileEntry* entry = it->second;
  if (entry->IsDirectory() && entry->firstChild != nullptr) {
    LogError(u"VFileSysBase::DeleteFile() 删除目录%s失败，目录不为空", path.c_str());
    SetLastErrorCode(DirectoryNotEmpty);
    return false;
  }
  if (entry->firstBlock != 0) {
    std::deque<FreeBlock> blocks;
    if (!ReadChainBlocks(*entry, &blocks)) return false;
    releasedBlocks_.insert(releasedBlocks_.end(), blocks.begin(), blocks.end());
  }
  header_.fdtSize -= kFdtRecordSize;
  header_.nameTableOffset -= kFdtRecordSize;

  UnlinkEntry(entry, parentIt->second);
  pathMap_.erase(it);
  slots_[entry->index].entry.reset();
  tablesModified_ = true;
  return true;
}

FileEntry* VFileSysBase::WritableFile(const std::u16string& path) {
  if (!loaded_ || readOnly_) {
    SetLastErrorCode(ReadOnlyRoot);
    return nullptr;
  }
  FileEntry* entry = FindEntry(path);
  if (entry != nullptr && entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return nullptr;
  }
  return entry;
}

bool VFileSysBase::WriteFile(const std::u16string& path, const void* bytes, uint32_t storedSize,
                             uint32_t contentSize) {
  FileEntry* entry = WritableFile(path);
  if (entry == nullptr) return false;
  if (stream_.open) {  // its blocks are being taken from the free list
    SetLastErrorCode(AlreadyAllocated);
    return false;
  }
  if (entry->firstBlock != 0) {
    LogError(u"VFileSysBase::WriteFile() 分配空间失败，文件已被分配空间");
    SetLastErrorCode(AlreadyAllocated);
    return false;
  }
  if (storedSize == 0) return true;  // no chain for an empty stored form

  // First fit from the front of the free list; a block is split only when a whole unit remains.
  const uint32_t u = header_.unitSize;
  std::vector<FreeBlock> pieces;
  size_t wholeBlocks = 0;    // free blocks taken whole, the first pieces
  uint32_t splitUnits = 0;   // units split off the front of the first free block left
  uint32_t endUnits = 0;     // units of the piece where the tables begin
  uint64_t got = 0;
  while (!freeBlocks_.empty() && got < storedSize) {
    FreeBlock& f = freeBlocks_.front();
    const uint64_t rest = storedSize - got;
    const uint64_t capacity = BlockCapacity(f.unitCount, u);
    if (capacity < rest + u) {
      pieces.push_back(f);
      ++wholeBlocks;
      got += capacity;
      freeBlocks_.pop_front();
    } else {
      const uint32_t k = static_cast<uint32_t>(UnitsForBytes(rest, u));
      pieces.push_back(FreeBlock{f.offset, k});
      splitUnits = k;
      f.offset += static_cast<uint64_t>(k) * u;
      f.unitCount -= k;
      got += BlockCapacity(k, u);
    }
  }
  header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
  if (got < storedSize) {
    // New space where the tables begin; they move behind it when they are written.
    endUnits = static_cast<uint32_t>(UnitsForBytes(storedSize - got, u));
    pieces.push_back(FreeBlock{header_.fdtOffset, endUnits});
    header_.fdtOffset += static_cast<uint64_t>(endUnits) * u;
    header_.nameTableOffset += static_cast<uint64_t>(endUnits) * u;
  }

  const bool marked = MarkDirty();
  bool ok = marked;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  uint64_t written = 0;
  Buffer block;
  for (size_t i = 0; ok && i < pieces.size(); ++i) {
    const uint64_t capacity = BlockCapacity(pieces[i].unitCount, u);
    const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(storedSize - written, capacity));
    uint8_t head[kBlockHeaderSize];
    EncodeBlockHeader(pieces[i].unitCount, i + 1 < pieces.size() ? pieces[i + 1].offset : 0, head);
    if (chunk <= kCoalescedWriteLimit) {
      ok = block.SetBufferSize(chunk + kBlockHeaderSize);
      if (!ok) break;
      std::memcpy(block.Data(), head, kBlockHeaderSize);
      std::memcpy(block.Data() + kBlockHeaderSize, src + written, chunk);
      ok = WriteAt(*io_, handle_, pieces[i].offset, block.Data(), chunk + kBlockHeaderSize);
    } else {
      ok = WriteAt(*io_, handle_, pieces[i].offset, head, kBlockHeaderSize) &&
           WriteAll(*io_, handle_, src + written, chunk);
    }
    written += chunk;
  }
  if (!ok || written != storedSize) {
    LogError(u"VFileSysBase::WriteFile() 写数据失败");
    // The space goes back where it was taken from, so that a pack out of room does not grow
    // and its tables can still be written where they were. Bytes may have gone over free
    // blocks' headers and the old tables: both are written again with the tables.
    if (splitUnits != 0) {
      freeBlocks_.front().offset -= static_cast<uint64_t>(splitUnits) * u;
      freeBlocks_.front().unitCount += splitUnits;
    }
    for (size_t i = wholeBlocks; i-- > 0;) freeBlocks_.push_front(pieces[i]);
    header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
    header_.fdtOffset -= static_cast<uint64_t>(endUnits) * u;
    header_.nameTableOffset -= static_cast<uint64_t>(endUnits) * u;
    if (marked) tablesModified_ = true;
    return false;
  }
  entry->firstBlock = pieces.front().offset;
  entry->storedSize = storedSize;
  entry->contentSize = contentSize;
  tablesModified_ = true;
  return true;
}

bool VFileSysBase::AddChainExtent(ReadChain* chain, uint64_t offset, uint32_t unitCount) const {
  const uint64_t end = offset + static_cast<uint64_t>(unitCount) * header_.unitSize;
  if (chain->blocks.empty()) return true;  // a first block has nothing to meet
  if (chain->extents.empty()) {
    const FreeBlock& first = chain->blocks.front();
    chain->extents.emplace(first.offset, first.offset + static_cast<uint64_t>(first.unitCount) * header_.unitSize);
  }
  // The extents are disjoint, so only the last one starting before `end` can reach into the block.
  const auto after = chain->extents.lower_bound(end);
  if (after != chain->extents.begin() && std::prev(after)->second > offset) return false;
  chain->extents.emplace_hint(after, offset, end);
  return true;
}

std::shared_ptr<const VFileSysBase::ReadChain> VFileSysBase::ChainCovering(const FileEntry& entry,
                                                                         uint64_t needed) {
  // The walk ends where the capacities cover what is needed (at most the stored size), so it
  // takes at most storedSize / (unitSize - 16) + 1 blocks; a chain that loops breaks where it
  // comes back.
  needed = std::min<uint64_t>(needed, entry.storedSize);
  const auto done = [needed](const ReadChain& c) {
    return c.covered >= needed || c.next == 0 || c.brokenCode != 0;
  };
  std::shared_ptr<const ReadChain> known;
  {
    platform::ScopedLock hold(chainLock_);
    auto found = readChains_.find(entry.index);
    if (found != readChains_.end() && found->second->firstBlock == entry.firstBlock) {
      known = found->second;
    }
  }
  if (known != nullptr && done(*known)) return known;
  auto chain = std::make_shared<ReadChain>();
  if (known != nullptr) {
    *chain = *known;
  } else {
    chain->firstBlock = entry.firstBlock;
    chain->next = entry.firstBlock;
  }
  while (!done(*chain)) {
    uint8_t head[kBlockHeaderSize];
    uint32_t units = 0;
    uint64_t next = 0;
    const uint64_t offset = chain->next;
    // Blocks lie in the data area, before the tables; a header is read only where one can begin.
    const bool inArea = offset >= header_.dataStart && offset < header_.fdtOffset &&
                        header_.fdtOffset - offset >= kBlockHeaderSize;
    const bool headRead = inArea && ReadAt(*io_, handle_, offset, head, kBlockHeaderSize);
    if (!headRead || !DecodeBlockHeader(head, &units, &next) || !CheckBlock(offset, units) ||
        !AddChainExtent(chain.get(), offset, units)) {
      // Outside the data area, a wrong tag, an empty block, one reaching into the tables, or one
      // the chain has already been through: not a block of this chain. A read failure is not
      // remembered: the next read tries again.
      if (headRead || !inArea) chain->brokenCode = BadBlockTag;
      LogError(u"VFileSysBase::InternalReadFile() 读取数据块的头部失败");
      break;
    }
    chain->blocks.push_back(FreeBlock{offset, units});
    chain->covered += BlockCapacity(units, header_.unitSize);
    chain->next = next;
  }
  {
    // Another reader may have walked the same chain meanwhile: the one that knows more is kept.
    platform::ScopedLock hold(chainLock_);
    auto found = readChains_.find(entry.index);
    const bool keepOther = found != readChains_.end() &&
                           found->second->firstBlock == chain->firstBlock &&
                           (found->second->covered > chain->covered ||
                            (found->second->covered == chain->covered &&
                             found->second->brokenCode == chain->brokenCode));
    if (!keepOther) {
      if (found == readChains_.end() && readChains_.size() >= kMaxReadChains) readChains_.clear();
      readChains_[entry.index] = chain;
    }
  }
  return chain;
}

bool VFileSysBase::InternalReadFile(uint32_t fileIndex, uint32_t start, void* destination, uint32_t count,
                                    uint32_t* bytesRead) {
  *bytesRead = 0;
  FileEntry* entry = GetEntry(fileIndex);
  if (entry == nullptr) return false;
  if (count == 0) return true;

  uint8_t* dest = static_cast<uint8_t*>(destination);
  // The file's bytes end at its stored size, even where its last block goes on.
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + count, entry->storedSize);
  if (end == static_cast<uint64_t>(start) + count &&
      ReadWithinFirstBlock(*entry, start, static_cast<uint32_t>(end), dest)) {
    *bytesRead = count;
    return true;
  }
  uint32_t read = 0;
  // The chain of a file is walked once and kept, so that reading a file piece by piece costs one
  // positioned read per block touched.
  const std::shared_ptr<const ReadChain> chain =
      entry->firstBlock != 0 ? ChainCovering(*entry, end) : nullptr;
  uint64_t p = 0;  // stored position at which the current block's payload begins
  for (size_t i = 0; chain != nullptr && i < chain->blocks.size() && static_cast<uint64_t>(start) + read < end; ++i) {
    const FreeBlock& block = chain->blocks[i];
    const uint64_t blockEnd = p + BlockCapacity(block.unitCount, header_.unitSize);
    const uint64_t from = static_cast<uint64_t>(start) + read;
    if (blockEnd > from) {
      const uint64_t within = from - p;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blockEnd, end) - from);
      uint32_t got = 0;
      if (!io_->ReadFileAt(handle_, block.offset + kBlockHeaderSize + within, dest + read, n, &got) ||
          got != n) {
        read += got;
        LogError(u"VFileSysBase::InternalReadFile() 读取数据块失败");
        SetLastErrorCode(ReadFailed);
        *bytesRead = read;
        return false;
      }
      read += n;
    }
    p = blockEnd;
  }
  if (chain != nullptr && chain->brokenCode != 0 && static_cast<uint64_t>(start) + read < end) {
    // A block the bytes asked for lie in is not a block of this pack (known from an earlier walk).
    SetLastErrorCode(chain->brokenCode);
    *bytesRead = read;
    return false;
  }
  *bytesRead = read;
  if (read != count) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  return true;
}

bool VFileSysBase::WriteTables() {
  IRWFilter* aes = filterMgr_ != nullptr ? filterMgr_->GetFilter(kFilterAes) : nullptr;
  if (aes == nullptr) {
    if (filterMgr_ == nullptr) SetLastErrorCode(NoSuchFilter);
    return false;
  }
  // Both tables in one buffer: the FDT in path order, then the names in index order. Names go
  // back with the bytes they were read with unless the session created them.
  std::string names;
  try {
    names.reserve(header_.nameTableSize);
    for (const NameSlot& slot : slots_) AppendNameRecord(NameRecordBytes(slot), &names);
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  const uint64_t fdtBytes = static_cast<uint64_t>(pathMap_.size()) * kFdtRecordSize;
  const uint64_t total = fdtBytes + names.size();
  if (total > UINT32_MAX) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  // Tables that Load would refuse are not written: the pack stays as it is on disk, and a pack
  // already marked keeps its backup, so the next Load repairs it.
  PackHeader next = header_;
  next.fdtSize = static_cast<uint32_t>(fdtBytes);
  next.nameTableOffset = next.fdtOffset + fdtBytes;
  next.nameTableSize = static_cast<uint32_t>(names.size());
  const int32_t refused = CheckTablesForLoad(next, slots_, pathMap_.size(), names);
  if (refused != Success) {
    LogError(u"VFileSysBase::WriteTables() 写入的表无法被加载，未写入");
    SetLastErrorCode(refused);
    return false;
  }

  if (!MarkDirty()) return false;
  freeBlocks_.insert(freeBlocks_.end(), releasedBlocks_.begin(), releasedBlocks_.end());
  releasedBlocks_.clear();
  header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
  if (!WriteFreeChain(*io_, handle_, freeBlocks_)) return false;

  header_.fdtSize = next.fdtSize;
  header_.nameTableOffset = next.nameTableOffset;
  header_.nameTableSize = next.nameTableSize;

  PackHeader marked = header_;
  marked.dirty = 1;
  uint8_t headerBytes[kPackHeaderSize];
  EncodePackHeader(marked, headerBytes);
  if (!WriteAt(*io_, handle_, 0, headerBytes, kPackHeaderSize)) return false;

  Buffer tables;
  if (total != 0) {
    if (!tables.SetBufferSize(static_cast<uint32_t>(total))) return false;
    FdtCodec codec(aes);
    uint8_t* out = tables.Data();
    for (const auto& item : pathMap_) {
      if (!codec.Encode(*item.second, out)) return false;
      out += kFdtRecordSize;
    }
    if (!names.empty()) std::memcpy(out, names.data(), names.size());
    if (!WriteAt(*io_, handle_, header_.fdtOffset, tables.Data(), static_cast<uint32_t>(total))) return false;
  }
  const uint64_t tablesEnd = header_.nameTableOffset + header_.nameTableSize;
  return SeekTo(*io_, handle_, tablesEnd) && io_->TruncateFile(handle_);
}

}  // namespace kaz
