// VFileSysBase: the backup of the tables beside a pack open for writing, and the repair of a pack
// from it.
#include <algorithm>
#include <deque>
#include <vector>

#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/io_util.h"
#include "pack/name_table.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

// Saves a pack's header, tables and free list to a second file and restores the pack from it.
// BackupTables lays that file out as header, descriptor table, Name Table and one record per free
// block. RepairFromBackup derives its read positions from the sizes in the saved header, so the
// two layouts must change together. Both bracket their writes with the dirty byte, 1 first and 0
// last, so an interrupted run leaves its target marked. WriteFreeChain turns the records back into
// linked block headers inside the pack.
bool VFileSysBase::WriteFreeChain(KAZ_IO& io, IOHandle h, const std::deque<FreeBlock>& blocks) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    uint8_t bytes[kBlockHeaderSize];
    // Each header names the block after it and the last one gets 0: blocks at 4096 and 12288 are
    // given next 12288 and 0.
    EncodeBlockHeader(blocks[i].unitCount, i + 1 < blocks.size() ? blocks[i + 1].offset : 0, bytes);
    if (!WriteAt(io, h, blocks[i].offset, bytes, kBlockHeaderSize)) return false;
  }
  return true;
}

bool VFileSysBase::BackupTables(const uint8_t* fdt, uint32_t fdtSize, const uint8_t* names,
                                uint32_t namesSize) {
  // The name belongs to the pack at packPath_ alone, and that pack is sound now (a marked one is
  // repaired before a session starts): whatever lies there is stale, left by an earlier pack of
  // this path, and no repair can need it. Refusing it would keep every later writer out.
  const std::u16string path = SessionBackupPathOf(packPath_);
  backupWritten_ = true;  // from here on the backup file is ours to remove
  const IOHandle h = io_->OpenFile(path, false, true, kCreateAlways);
  if (h == 0) return false;

  // The backup's own dirty byte says "incomplete" until everything is in it.
  const uint8_t one = 1;
  const uint8_t zero = 0;
  bool ok = WriteAt(*io_, h, kDirtyByteOffset, &one, 1) && io_->FlushFile(h);

  PackHeader copy = header_;
  copy.dirty = 1;
  uint8_t headerBytes[kPackHeaderSize];
  EncodePackHeader(copy, headerBytes);
  ok = ok && WriteAt(*io_, h, 0, headerBytes, kPackHeaderSize);
  if (ok && fdtSize != 0) ok = WriteAll(*io_, h, fdt, fdtSize);
  if (ok && namesSize != 0) ok = WriteAll(*io_, h, names, namesSize);
  if (ok && !freeBlocks_.empty()) {
    std::vector<uint8_t> records(freeBlocks_.size() * kBackupFreeRecordSize);
    for (size_t i = 0; i < freeBlocks_.size(); ++i) {
      EncodeBackupFreeRecord(freeBlocks_[i], records.data() + i * kBackupFreeRecordSize);
    }
    ok = WriteAll(*io_, h, records.data(), static_cast<uint32_t>(records.size())) && io_->TruncateFile(h);
  }
  ok = ok && WriteAt(*io_, h, kDirtyByteOffset, &zero, 1) && io_->FlushFile(h);
  io_->CloseFile(h);

  const int32_t code = GetLastErrorCode();
  const uint32_t attributes = io_->GetAttributes(path);
  if (attributes != kInvalidAttributes) io_->SetAttributes(path, attributes | kAttrHidden);
  SetLastErrorCode(code);
  return ok;
}

std::u16string VFileSysBase::FindOwnBackup(const PackHeader& pack) const {
  const int32_t before = GetLastErrorCode();
  for (const std::u16string& path : {SessionBackupPathOf(packPath_), BackupPathOf(packPath_)}) {
    PackHeader header;
    if (!ReadHeaderOfFile(*io_, path, &header)) continue;
    if (!BackupBelongsTo(header, pack)) {
      LogError(u"VFileSysBase::RepairFromBackup() 备份文件%s属于另一个KAZ包，不能用来修复%s", path.c_str(),
               packPath_.c_str());
      continue;
    }
    if (header.dirty == 0) {
      SetLastErrorCode(before);
      return path;
    }
  }
  return std::u16string();
}

// Everything the backup says is checked before the pack is touched: that it was made of this
// pack, its sizes against the backup's own size, its offsets against the pack's size and the
// data area, its tables as a writable load checks them. A backup that fails leaves the pack as
// it is, byte for byte.
bool VFileSysBase::RepairFromBackup() {
  PackHeader current;
  if (!ReadHeaderOfFile(*io_, packPath_, &current)) return false;
  const std::u16string backupPath = FindOwnBackup(current);
  if (backupPath.empty()) return false;
  PackHeader header;
  if (!ReadHeaderOfFile(*io_, backupPath, &header) || header.dirty != 0 || !BackupBelongsTo(header, current)) {
    return false;
  }
  if (header.unitSize < 512 || header.dataStart < kPackHeaderSize || header.fdtOffset < header.dataStart ||
      header.nameTableOffset != header.fdtOffset + header.fdtSize) {
    SetLastErrorCode(BadMagic);
    return false;
  }
  if (header.fdtSize % kFdtRecordSize != 0) {
    SetLastErrorCode(BadFdtEntrySize);
    return false;
  }

  const IOHandle saved = io_->OpenFile(backupPath, true, false, kOpenExisting);
  IOHandle pack = 0;
  // The backup's tables are decoded and checked in this (not yet loaded) engine, then dropped.
  auto finish = [&](bool result) {
    pathMap_.clear();
    pathIndex_.Clear();
    loadOrder_ = std::vector<FileEntry*>();
    slots_.clear();
    freeBlocks_.clear();
    header_ = PackHeader();
    handle_ = 0;
    if (pack != 0) io_->CloseFile(pack);
    if (saved != 0) io_->CloseFile(saved);
    return result;
  };
  if (saved == 0) return finish(false);

  // The tables lie in the backup: their sizes cannot be more than it holds.
  const int64_t savedSize = QueryFileSize(*io_, saved);
  const uint64_t tablesEnd = static_cast<uint64_t>(kPackHeaderSize) + header.fdtSize + header.nameTableSize;
  if (savedSize < 0) return finish(false);
  if (static_cast<uint64_t>(savedSize) < tablesEnd) {
    SetLastErrorCode(ReadFailed);
    return finish(false);
  }

  // The tables must be ones Load accepts: the Name Table parses, and the FDT decodes and fits
  // it. Otherwise the repair would put tables into the pack that no load can read, clear its
  // mark and leave it beyond any later repair.
  Buffer names;
  std::deque<NameSlot> parsed;
  if (header.nameTableSize != 0) {
    const uint64_t at = static_cast<uint64_t>(kPackHeaderSize) + header.fdtSize;
    if (!names.SetBufferSize(header.nameTableSize) ||
        !ReadAt(*io_, saved, at, names.Data(), header.nameTableSize)) {
      return finish(false);
    }
    const int32_t code = ParseNameTable(names.Data(), header.nameTableSize, &parsed);
    if (code != Success) {
      SetLastErrorCode(code);
      return finish(false);
    }
  }
  Buffer fdt;
  header_ = header;
  slots_ = std::move(parsed);
  if (header.fdtSize != 0) {
    if (!fdt.SetBufferSize(header.fdtSize) || !ReadAt(*io_, saved, kPackHeaderSize, fdt.Data(), header.fdtSize) ||
        !ParseFDT(fdt.Data(), header.fdtSize)) {
      return finish(false);
    }
  }

  // The free blocks: whole blocks inside the data area, apart from each other, the first one
  // where the header's free list begins. Their headers are the only bytes written outside the
  // tables, so nothing else of the pack can be overwritten.
  const uint64_t count = (static_cast<uint64_t>(savedSize) - tablesEnd) / kBackupFreeRecordSize;
  const uint64_t areaUnits = (header.fdtOffset - header.dataStart) / header.unitSize;
  if (count > areaUnits || count * kBackupFreeRecordSize > UINT32_MAX) {
    SetLastErrorCode(BadBlockTag);
    return finish(false);
  }
  std::deque<FreeBlock> blocks;
  if (count != 0) {
    Buffer records;
    const uint32_t bytes = static_cast<uint32_t>(count * kBackupFreeRecordSize);
    if (!records.SetBufferSize(bytes) || !ReadAt(*io_, saved, tablesEnd, records.Data(), bytes)) {
      return finish(false);
    }
    uint64_t units = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const FreeBlock block = DecodeBackupFreeRecord(records.Data() + i * kBackupFreeRecordSize);
      units += block.unitCount;
      if (block.unitCount == 0 || block.offset < header.dataStart || block.offset >= header.fdtOffset ||
          units > areaUnits ||
          static_cast<uint64_t>(block.unitCount) * header.unitSize > header.fdtOffset - block.offset) {
        SetLastErrorCode(BadBlockTag);
        return finish(false);
      }
      blocks.push_back(block);
    }
    std::vector<FreeBlock> sorted(blocks.begin(), blocks.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const FreeBlock& a, const FreeBlock& b) { return a.offset < b.offset; });
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i - 1].offset + static_cast<uint64_t>(sorted[i - 1].unitCount) * header.unitSize >
          sorted[i].offset) {
        SetLastErrorCode(BadBlockTag);
        return finish(false);
      }
    }
  }
  if (header.fblHead != (blocks.empty() ? 0 : blocks.front().offset)) {
    SetLastErrorCode(BadBlockTag);
    return finish(false);
  }

  // The tables go where the data area ended when the backup was made. A session only moves the
  // tables back, so the pack reaches at least there; the repaired pack is never longer than the
  // pack plus the tables.
  pack = io_->OpenFile(packPath_, true, true, kOpenExisting);
  if (pack == 0) return finish(false);
  const int64_t packSize = QueryFileSize(*io_, pack);
  if (packSize < 0) return finish(false);
  if (header.fdtOffset > static_cast<uint64_t>(packSize)) {
    SetLastErrorCode(BadMagic);
    return finish(false);
  }
  // The backup's chains must be ones a writable load accepts: inside the data area, no two
  // sharing a byte. A free block inside a chain is not free: its header would be written over
  // that file's data. Such blocks are left out of the free list, their space lost.
  handle_ = pack;
  freeBlocks_ = blocks;
  if (!CheckLayout(false)) return finish(false);
  blocks = freeBlocks_;
  header.fblHead = blocks.empty() ? 0 : blocks.front().offset;

  const uint8_t one = 1;
  bool ok = WriteAt(*io_, pack, kDirtyByteOffset, &one, 1) && io_->FlushFile(pack);
  if (ok) {
    PackHeader marked = header;
    marked.dirty = 1;
    uint8_t bytes[kPackHeaderSize];
    EncodePackHeader(marked, bytes);
    ok = WriteAt(*io_, pack, 0, bytes, kPackHeaderSize);
  }
  if (ok && header.fdtSize != 0) ok = WriteAt(*io_, pack, header.fdtOffset, fdt.Data(), header.fdtSize);
  if (ok && header.nameTableSize != 0) {
    ok = WriteAt(*io_, pack, header.nameTableOffset, names.Data(), header.nameTableSize);
  }
  ok = ok && WriteFreeChain(*io_, pack, blocks);
  const uint64_t end = header.nameTableOffset + header.nameTableSize;
  ok = ok && SeekTo(*io_, pack, end) && io_->TruncateFile(pack);
  // As at an unload: the restored tables are on the disk before the mark is cleared.
  ok = ok && io_->FlushFile(pack);
  const uint8_t zero = 0;
  ok = ok && WriteAt(*io_, pack, kDirtyByteOffset, &zero, 1) && io_->FlushFile(pack);
  // The pack is whole again. A backup under the name other writers use is not removed by them
  // once this engine has repaired the pack, so it goes now (once closed) instead of lying there
  // stale.
  if (!finish(ok)) return false;
  if (backupPath != SessionBackupPathOf(packPath_)) RemoveFile(backupPath);
  return true;
}

}  // namespace kaz
