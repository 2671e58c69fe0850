// VFileSysBase: loading, validation, lookups, unloading and the pack summary.
#include <algorithm>
#include <cstring>
#include <vector>

#include "filters/md5.h"
#include "filters/rw_filter.h"
#include "filters/rw_filter_mgr.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "io/windows_io.h"
#include "io/zip_io.h"
#include "pack/default_key.h"
#include "pack/fdt_codec.h"
#include "pack/io_util.h"
#include "pack/name_table.h"
#include "pack/vfile_sys_base.h"
#include "pack/pack_info.h"
#include "platform/file.h"
#include "report/usage_report.h"

namespace kaz {

namespace {

// Geometry every pack must have before its tables and blocks can be trusted: whole units hold
// payload, the data area follows the header, and the two tables lie together behind it.
bool HeaderGeometryIsSound(const PackHeader& h) {
  // ParseFDT, BuildTree's caller and ReadFreeChain subtract dataStart from fdtOffset and divide by
  // unitSize, so these comparisons keep the unsigned difference from wrapping and the divisor from
  // being 0.
  return h.unitSize >= 512 && h.dataStart >= kPackHeaderSize && h.fdtOffset >= h.dataStart &&
         h.nameTableOffset == h.fdtOffset + h.fdtSize;
}

}  // namespace

VFileSysBase::VFileSysBase() { io_ = NewNativeIO(); }

// The result of Unload is lost here. A caller that has to know whether changed tables reached the
// disk calls Unload itself first.
VFileSysBase::~VFileSysBase() {
  if (loaded_) Unload();
}

std::unique_ptr<KAZ_IO> VFileSysBase::NewNativeIO() const {
  if (ioFactory_) return ioFactory_();
  return std::make_unique<WindowsIO>();
}

// Without a remover set, a path where nothing exists counts as removed. With one set, its answer
// is passed on unchanged.
bool VFileSysBase::RemoveFile(const std::u16string& path) const {
  if (fileRemover_) return fileRemover_(path);
  return !platform::NativePathExists(path) || platform::RemoveNativeFile(path);
}

// While a pack is loaded, io_ has to stay, because handle_ was opened through it. The new factory
// then takes effect in Close, which builds a fresh I/O object.
void VFileSysBase::SetNativeIOFactory(IOFactory factory) {
  ioFactory_ = std::move(factory);
  if (!loaded_) io_ = NewNativeIO();
}

void VFileSysBase::SetFileRemover(FileRemover remover) { fileRemover_ = std::move(remover); }

// A short read is a failure of its own, since ReadFile may succeed with fewer bytes than asked.
// *header is filled before the identity check, so after a false return it may hold the fields of a
// refused file.
bool VFileSysBase::ReadHeader(KAZ_IO& io, IOHandle h, PackHeader* header) const {
  if (io.SeekFile(h, 0, kSeekBegin) != 0) return false;
  uint8_t bytes[kPackHeaderSize];
  uint32_t got = 0;
  if (!io.ReadFile(h, bytes, kPackHeaderSize, &got)) return false;
  if (got != kPackHeaderSize) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  DecodePackHeader(bytes, header);
  const int32_t code = CheckPackHeaderIdentity(*header);
  if (code != Success) {
    SetLastErrorCode(code);
    return false;
  }
  return true;
}

// Uses a handle of its own and closes it before returning, so Load can repair or reopen the file
// afterwards.
bool VFileSysBase::ReadHeaderOfFile(KAZ_IO& io, const std::u16string& path, PackHeader* header) const {
  const IOHandle h = io.OpenFile(path, true, false, kOpenExisting);
  if (h == 0) return false;
  const bool ok = ReadHeader(io, h, header);
  io.CloseFile(h);
  return ok;
}

bool VFileSysBase::Load(RWFilterMgr* filterMgr, const std::u16string& path, const uint8_t* keyText,
                        uint32_t keyLength, bool readOnly, uint32_t* fileCount) {
  if (loaded_) Unload();
  filterMgr_ = filterMgr;
  packPath_ = path;
  readOnly_ = readOnly;
  if (fileCount != nullptr) *fileCount = 0;

  const bool inZip = HasArchiveMember(path);
  if (inZip) {
    io_ = std::make_unique<ZIP_IO>();
  } else {
    io_ = NewNativeIO();
  }
  // A pack loaded for writing is its engine's alone, across roots and processes.
  if (!readOnly && !inZip && !LockPack(path, u"VFileSysBase::Load()")) {
    Close(true);
    return false;
  }
  // What an upgrade of this path cut short left is settled first: the pack is then the version-1
  // pack again or the finished one. Settling may write the pack, so a reader takes the lock for
  // it too: under another engine's lock the files are that engine's upgrade in progress.
  if (!inZip && HasUpgradeLeftover(path)) {
    if (readOnly && !LockPack(path, u"VFileSysBase::Load()")) {
      Close(true);
      return false;
    }
    const bool settled = ResolveUpgradeLeftover(path, false, u"VFileSysBase::Load()");
    if (readOnly) packLock_.Unlock();
    if (!settled) {
      Close(true);
      return false;
    }
  }
  PackHeader probe;
  if (!ReadHeaderOfFile(*io_, path, &probe)) {
    LogError(u"VFileSysBase::Load() 无效的KAZ文件%s，终止加载KAZ文件", path.c_str());
    // On Windows a writer's open keeps everyone else from reading the pack: say so.
    if (readOnly && !inZip) LockPack(path, u"VFileSysBase::Load()");
    Close(true);
    return false;
  }
  if (!readOnly && inZip) {
    LogError(u"VFileSysBase::Load() 不能以写模式打开ZIP中的KAZ: %s文件", path.c_str());
    SetLastErrorCode(ZipWriteMode);
    Close(true);
    return false;
  }

  // Repair check: a pack whose dirty byte is set was left in the middle of a change.
  const int32_t savedCode = GetLastErrorCode();
  PackHeader current;
  const bool needsRepair = !ReadHeaderOfFile(*io_, path, &current) || current.dirty == 1;
  SetLastErrorCode(savedCode);
  if (needsRepair) {
    if (inZip) {
      SetLastErrorCode(RepairFailed);
      Close(true);
      return false;
    }
    // A mark under a live writer's lock is that writer's change in progress, not a crash.
    if (readOnly && !LockPack(path, u"VFileSysBase::Load()")) {
      Close(true);
      return false;
    }
    const bool repaired = RepairFromBackup();
    if (readOnly) packLock_.Unlock();
    if (!repaired) {
      LogError(u"VFileSysBase::Load() 修复KAZ包%s失败，终止加载KAZ文件", path.c_str());
      SendUsageReport(path.c_str(), kReportPackRepairFailed);
      SetLastErrorCode(RepairFailed);
      Close(true);
      return false;
    }
    SendUsageReport(path.c_str(), kReportPackRepaired);
    SetLastErrorCode(PackRepaired);
  }

  handle_ = io_->OpenFile(path, true, !readOnly, kOpenExisting);
  if (handle_ == 0) {
    LogError(u"VFileSysBase::Load() 打开文件%s失败，终止加载KAZ文件", path.c_str());
    Close(true);
    return false;
  }
  const bool headerRead = ReadHeader(*io_, handle_, &header_);
  if (!headerRead || !HeaderGeometryIsSound(header_)) {
    // A header whose geometry is impossible cannot be a pack's: refused like a wrong magic.
    if (headerRead) SetLastErrorCode(BadMagic);
    LogError(u"VFileSysBase::Load() 读取KAZ_HEAD失败");
    Close(true);
    return false;
  }

  uint8_t digest[kMd5DigestSize];
  if ((keyText == nullptr && keyLength != 0) || !ComputeMd5(keyText, keyLength, digest) ||
      std::memcmp(digest, header_.keyDigest, kMd5DigestSize) != 0) {
    LogError(u"VFileSysBase::Load() 密钥错误，打开kaz包%s失败", path.c_str());
    SetLastErrorCode(WrongKey);
    Close(true);
    return false;
  }

  // The tables must lie in the file (or the ZIP entry) before a buffer of their claimed size is
  // obtained. A pack without tables may have them at the data start beyond the end of a fresh
  // file; anywhere else, the next table write would stretch the file to that offset.
  const int64_t fileSize = QueryFileSize(*io_, handle_);
  const uint64_t size = fileSize < 0 ? 0 : static_cast<uint64_t>(fileSize);
  const bool namesFit = header_.nameTableSize == 0 ||
                        (header_.nameTableOffset <= size && header_.nameTableSize <= size - header_.nameTableOffset);
  const bool fdtFits =
      header_.fdtSize == 0 || (header_.fdtOffset <= size && header_.fdtSize <= size - header_.fdtOffset);
  if (fileSize < 0 || !namesFit) {
    if (fileSize >= 0) SetLastErrorCode(ReadFailed);
    LogError(u"VFileSysBase::Load() 读取Name Table失败");
    Close(true);
    return false;
  }
  if (!fdtFits) {
    SetLastErrorCode(ReadFailed);
    LogError(u"VFileSysBase::Load() 读取FDT失败");
    Close(true);
    return false;
  }
  if (header_.fdtOffset > size && header_.fdtOffset != header_.dataStart) {
    SetLastErrorCode(BadMagic);
    LogError(u"VFileSysBase::Load() 读取KAZ_HEAD失败");
    Close(true);
    return false;
  }

  // The tables are read into blocks of the heap, not of the pool: they are given back once parsed,
  // and a pooled block of their size would stay resident for the life of the process.
  Buffer names;
  if (header_.nameTableSize != 0) {
    if (!names.SetBufferSize(header_.nameTableSize, true) ||
        !ReadAt(*io_, handle_, header_.nameTableOffset, names.Data(), header_.nameTableSize)) {
      LogError(u"VFileSysBase::Load() 读取Name Table失败");
      Close(true);
      return false;
    }
    names.SetSize(header_.nameTableSize);
    const int32_t code = ParseNameTable(names.Data(), names.Size(), &slots_, &nameArena_);
    if (code != Success) {
      SetLastErrorCode(code);
      LogError(u"VFileSysBase::Load() 解析Name Table失败");
      Close(true);
      return false;
    }
  }

  Buffer fdt;
  if (header_.fdtSize != 0) {
    if (!fdt.SetBufferSize(header_.fdtSize, true) ||
        !ReadAt(*io_, handle_, header_.fdtOffset, fdt.Data(), header_.fdtSize)) {
      LogError(u"VFileSysBase::Load() 读取FDT失败");
      Close(true);
      return false;
    }
    fdt.SetSize(header_.fdtSize);
    if (!ParseFDT(fdt.Data(), fdt.Size())) {
      LogError(u"VFileSysBase::Load() 解析FDT失败");
      Close(true);
      return false;
    }
  }

  if (header_.fblHead != 0 && !ReadFreeChain(*io_, handle_, header_, size, &freeBlocks_)) {
    LogError(u"VFileSysBase::Load() 读取FBL失败");
    Close(true);
    return false;
  }

  if ((!readOnly || checkLayoutReadOnly_) && !CheckLayout(readOnly)) {
    LogError(u"VFileSysBase::Load() 解析FDT失败");
    Close(true);
    return false;
  }

  if (!readOnly) {
    if (!BackupTables(fdt.Data(), fdt.Size(), names.Data(), names.Size())) {
      LogError(u"VFileSysBase::Load() 备份KAZ到临时文件失败");
      Close(false);
      return false;
    }
  }

  loadOrder_ = std::vector<FileEntry*>();
  if (fileCount != nullptr) *fileCount = static_cast<uint32_t>(slots_.size());
  loadedNames_ = static_cast<uint32_t>(slots_.size());
  tablesModified_ = false;
  loaded_ = true;
  return true;
}

bool VFileSysBase::ParseFDT(const uint8_t* data, uint32_t size) {
  IRWFilter* aes = filterMgr_ != nullptr ? filterMgr_->GetFilter(kFilterAes) : nullptr;
  if (aes == nullptr) {
    if (filterMgr_ == nullptr) SetLastErrorCode(NoSuchFilter);
    LogError(u"VFileSysBase::ParseFDT() 获取AES RWFilter失败");
    return false;
  }
  // Records are 55 bytes as written; the table sizes kept while loaded rely on it.
  if (size % kFdtRecordSize != 0) {
    LogError(u"VFileSysBase::ParseFDT() 无效的KAZ_FDT_ENTRY大小");
    SetLastErrorCode(BadFdtEntrySize);
    return false;
  }
  const uint64_t dataArea = header_.fdtOffset - header_.dataStart;
  FdtCodec codec(aes);
  // The entries in path order: as the tables are written, so sorted only when they are not.
  std::vector<FileEntry*>& ordered = loadOrder_;
  ordered.clear();
  bool sorted = true;
  try {
    ordered.reserve(size / kFdtRecordSize);
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  const auto duplicate = [this](const FileEntry& entry) {
    LogError(u"VFileSysBase::ParseFDT() 解析FDT失败，出现重名文件%s", slots_[entry.index].name.c_str());
    SetLastErrorCode(DuplicateName);
    return false;
  };
  size_t pos = 0;
  while (pos < size) {
    EntryFields fields;
    size_t next = 0;
    switch (codec.Decode(data, size, pos, &fields, &next)) {
      case FdtDecodeResult::kOk:
        break;
      case FdtDecodeResult::kBadSize:
        LogError(u"VFileSysBase::ParseFDT() 无效的KAZ_FDT_ENTRY大小");
        SetLastErrorCode(BadFdtEntrySize);
        return false;
      case FdtDecodeResult::kDecryptFailed:
        LogError(u"VFileSysBase::ParseFDT() KAZ_FDT_ENTRY解密失败");
        return false;
      case FdtDecodeResult::kBadCrc:
        LogError(u"VFileSysBase::ParseFDT() FDT项CRC校验失败");
        SetLastErrorCode(FdtEntryCrc);
        return false;
      case FdtDecodeResult::kNoMemory:
        SetLastErrorCode(OutOfMemory);
        return false;
    }
    pos = next;
    // Stored bytes lie in blocks of the data area, so they cannot be more than it holds.
    if (fields.storedSize > dataArea) {
      LogError(u"VFileSysBase::ParseFDT() 无效的KAZ_FDT_ENTRY大小");
      SetLastErrorCode(BadFdtEntrySize);
      return false;
    }
    if (fields.index >= slots_.size()) {
      LogError(u"VFileSysBase::ParseFDT() 解析FDT失败，未在NameTable中找到项%u", fields.index);
      SetLastErrorCode(FdtNameMissing);
      return false;
    }
    NameSlot& slot = slots_[fields.index];
    if (!IsValidPackName(slot.name)) {
      LogError(u"VFileSysBase::ParseFDT() 解析FDT失败，项%u的文件名%s无效", fields.index, slot.name.c_str());
      SetLastErrorCode(FdtNameMissing);
      return false;
    }
    // A second record of the same index names the same path.
    if (slot.entry != nullptr) return duplicate(*slot.entry);
    slot.entry = std::make_unique<FileEntry>();
    static_cast<EntryFields&>(*slot.entry) = fields;
    if (!ordered.empty() && sorted) {
      const int order = ComparePackPaths(slots_[ordered.back()->index].name, slot.name);
      if (order == 0) return duplicate(*slot.entry);
      sorted = order < 0;
    }
    ordered.push_back(slot.entry.get());
  }
  if (static_cast<uint64_t>(ordered.size()) * kFdtRecordSize != size) {
    LogError(u"VFileSysBase::ParseFDT() 无效的KAZ_FDT_ENTRY大小");
    SetLastErrorCode(BadFdtEntrySize);
    return false;
  }
  if (!sorted) {
    std::sort(ordered.begin(), ordered.end(), [this](const FileEntry* a, const FileEntry* b) {
      return ComparePackPaths(slots_[a->index].name, slots_[b->index].name) < 0;
    });
    for (size_t i = 1; i < ordered.size(); ++i) {
      if (PackPathsEqual(slots_[ordered[i - 1]->index].name, slots_[ordered[i]->index].name)) {
        return duplicate(*ordered[i]);
      }
    }
  }
  if (!BuildTree(ordered)) return false;
  if (readOnly_) {
    if (!pathIndex_.Reset(ordered.size(), &slots_)) {
      SetLastErrorCode(OutOfMemory);
      return false;
    }
    for (const FileEntry* entry : ordered) pathIndex_.Insert(entry->index);
    return true;
  }
  try {
    // In path order, so the hint at the end makes each insert constant time.
    for (FileEntry* entry : ordered) {
      pathMap_.emplace_hint(pathMap_.end(), std::u16string_view(slots_[entry->index].name), entry);
    }
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  return true;
}

// Links every entry to its parent directory. In path order a directory is directly followed by
// all its descendants, so the directories above the current entry form a stack, and the children
// of each arrive in order: each is appended after the last one seen.
bool VFileSysBase::BuildTree(const std::vector<FileEntry*>& ordered) {
  struct Open {
    std::u16string_view path;
    FileEntry* dir;
    FileEntry* lastChild;
  };
  std::vector<Open> stack;
  const auto nameOf = [this](const FileEntry* e) { return std::u16string_view(slots_[e->index].name); };
  for (FileEntry* entry : ordered) {
    const std::u16string_view path = nameOf(entry);
    const std::u16string_view parent = PackParentOf(path);
    if (!parent.empty()) {
      while (!stack.empty() && !PackPathsEqual(stack.back().path, parent)) stack.pop_back();
      if (stack.empty()) {
        const std::u16string parentPath(parent);
        auto found = std::lower_bound(ordered.begin(), ordered.end(), parent,
                                      [&](const FileEntry* e, std::u16string_view p) {
                                        return ComparePackPaths(nameOf(e), p) < 0;
                                      });
        if (found != ordered.end() && PackPathsEqual(nameOf(*found), parent)) {
          LogError(u"VFileSysBase::ParseFDT() 解析FDT失败，文件%s的父路径为文件", slots_[entry->index].name.c_str());
          SetLastErrorCode(ParentIsFile);
        } else {
          LogError(u"VFileSysBase::ParseFDT() 解析FDT失败，文件%s的父目录%s不存在",
                   slots_[entry->index].name.c_str(), parentPath.c_str());
          SetLastErrorCode(NoParentDirectory);
        }
        return false;
      }
      Open& top = stack.back();
      if (top.lastChild != nullptr) {
        top.lastChild->nextSibling = entry;
        entry->prevSibling = top.lastChild;
      } else {
        top.dir->firstChild = entry;
      }
      top.lastChild = entry;
    }
    if (entry->IsDirectory()) stack.push_back(Open{path, entry, nullptr});
  }
  return true;
}

bool VFileSysBase::ReadFreeChain(KAZ_IO& io, IOHandle h, const PackHeader& header, uint64_t fileSize,
                                 std::deque<FreeBlock>* out) const {
  // Free blocks lie in the data area and do not overlap, so their units cannot add up to more
  // than it has; a chain that loops runs past that bound after a bounded number of steps. Only
  // the part of the area inside the file can hold a block header, whatever the header claims.
  const uint64_t areaEnd = std::min<uint64_t>(header.fdtOffset, fileSize);
  const uint64_t areaUnits = areaEnd > header.dataStart ? (areaEnd - header.dataStart) / header.unitSize : 0;
  uint64_t units = 0;
  uint64_t offset = header.fblHead;
  while (offset != 0) {
    if (offset < header.dataStart || offset >= header.fdtOffset) {
      SetLastErrorCode(BadBlockTag);
      return false;
    }
    uint8_t bytes[kBlockHeaderSize];
    if (!ReadAt(io, h, offset, bytes, kBlockHeaderSize)) return false;
    FreeBlock block;
    block.offset = offset;
    uint64_t next = 0;
    if (!DecodeBlockHeader(bytes, &block.unitCount, &next) || block.unitCount == 0 ||
        (units += block.unitCount) > areaUnits ||
        offset + static_cast<uint64_t>(block.unitCount) * header.unitSize > header.fdtOffset) {
      SetLastErrorCode(BadBlockTag);
      return false;
    }
    out->push_back(block);
    offset = next;
  }
  return true;
}

void VFileSysBase::Close(bool keepBackup) {
  header_ = PackHeader();
  pathMap_.clear();
  pathIndex_.Clear();
  loadOrder_ = std::vector<FileEntry*>();
  slots_.clear();
  nameArena_.Clear();
  freeBlocks_.clear();
  releasedBlocks_.clear();
  {
    platform::ScopedLock hold(chainLock_);
    readChains_.clear();
  }
  if (handle_ != 0) {
    io_->CloseFile(handle_);
    handle_ = 0;
  }
  if (backupWritten_ && !keepBackup) RemoveFile(SessionBackupPathOf(packPath_));
  io_ = NewNativeIO();
  filterMgr_ = nullptr;
  tablesModified_ = false;
  dirtyMarked_ = false;
  markAttempted_ = false;
  backupWritten_ = false;
  loaded_ = false;
  packLock_.Unlock();
}

bool VFileSysBase::Unload() {
  AbortFileData();
  const bool wasLoaded = loaded_;
  loaded_ = false;
  bool ok = true;
  bool cleared = false;
  if (wasLoaded && tablesModified_) {
    // The new tables and the data they point to are on the disk before the mark is cleared:
    // flushed together, the cleared mark could get there first, and a power failure then would
    // leave an unmarked pack whose tables never arrived.
    ok = WriteTables() && io_->FlushFile(handle_) && WriteDirtyByte(0);
    cleared = ok;
  }
  // A pack marked in this load whose mark was not cleared keeps its backup for the next Load.
  Close(markAttempted_ && !cleared);
  return ok;
}

FileEntry* VFileSysBase::FindEntry(const std::u16string& path) {
  if (!pathIndex_.Empty()) {
    const uint32_t index = pathIndex_.Find(path);
    if (index == PathIndex::kNone) {
      SetLastErrorCode(NotFound);
      return nullptr;
    }
    return slots_[index].entry.get();
  }
  auto it = pathMap_.find(std::u16string_view(path));
  if (it == pathMap_.end()) {
    SetLastErrorCode(NotFound);
    return nullptr;
  }
  return it->second;
}

// A slot can exist without an entry, so an index within range may still be NotFound.
FileEntry* VFileSysBase::GetEntry(uint32_t fileIndex) {
  if (fileIndex >= slots_.size() || slots_[fileIndex].entry == nullptr) {
    SetLastErrorCode(NotFound);
    return nullptr;
  }
  return slots_[fileIndex].entry.get();
}

bool VFileSysBase::Exists(const std::u16string& path) const {
  if (!pathIndex_.Empty()) return pathIndex_.Find(path) != PathIndex::kNone;
  return pathMap_.find(std::u16string_view(path)) != pathMap_.end();
}

// Changes only the header in memory and encrypts nothing again. The flag makes Unload write the
// tables.
void VFileSysBase::SetKeyDigest(const uint8_t digest[16]) {
  std::memcpy(header_.keyDigest, digest, sizeof(header_.keyDigest));
  tablesModified_ = true;
}

bool VFileSysBase::ReadPackInfo(const std::u16string& path, PackInfo* info) {
  if (info == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // A pack whose upgrade was cut short is the version-1 pack its next load puts back.
  uint8_t v1Header[kPackHeaderSize];
  if (PendingUpgradeHeader(path, v1Header)) {
    SetLastErrorCode(WrongVersion);
    return false;
  }
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  PackHeader header;
  if (!ReadHeaderOfFile(*io, path, &header)) return false;
  std::deque<FreeBlock> blocks;
  if (header.fblHead != 0) {
    // The free chain can be trusted only within a sound geometry.
    if (!HeaderGeometryIsSound(header)) {
      SetLastErrorCode(BadMagic);
      return false;
    }
    const IOHandle h = io->OpenFile(path, true, false, kOpenExisting);
    if (h == 0) return false;
    const int64_t fileSize = QueryFileSize(*io, h);
    const bool ok = fileSize >= 0 && ReadFreeChain(*io, h, header, static_cast<uint64_t>(fileSize), &blocks);
    io->CloseFile(h);
    if (!ok) return false;
  }
  FillPackInfo(header, blocks, info);
  return true;
}

bool VFileSysBase::ReadWithinFirstBlock(const FileEntry& entry, uint32_t start, uint32_t end, uint8_t* dest) {
  const uint64_t offset = entry.firstBlock;
  if (offset == 0 || entry.storedSize > kSmallReadBytes - kBlockHeaderSize || end > entry.storedSize ||
      start >= end || offset < header_.dataStart || offset >= header_.fdtOffset ||
      header_.fdtOffset - offset < kBlockHeaderSize + end) {
    return false;
  }
  uint8_t bytes[kSmallReadBytes];
  const uint32_t length = kBlockHeaderSize + end;
  uint32_t got = 0;
  uint32_t units = 0;
  uint64_t next = 0;
  if (!io_->ReadFileAt(handle_, offset, bytes, length, &got) || got != length ||
      !DecodeBlockHeader(bytes, &units, &next) || !CheckBlock(offset, units) ||
      BlockCapacity(units, header_.unitSize) < entry.storedSize) {
    return false;
  }
  std::memcpy(dest, bytes + kBlockHeaderSize + start, end - start);
  return true;
}

}  // namespace kaz
