// VFileSysBase: the backup of the tables beside a pack open for writing, and the repair of a pack
// from it.
#include <vector>

#include "foundation/buffer.h"
#include "foundation/error.h"
#include "pack/io_util.h"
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
  const std::u16string path = BackupPathOf(packPath_);
  const IOHandle h = io_->OpenFile(path, false, true, kCreateAlways);
  if (h == 0) return false;

  // The backup's own dirty byte says "incomplete" until everything is in it.
  const uint8_t one = 1;
  const uint8_t zero = 0;
  bool ok = WriteAt(*io_, h, kDirtyByteOffset, &one, 1) && io_->FlushFile(h);

  PackHeader copy = header_;
  // This header write covers the dirty byte as well, so the copy must carry 1 or the mark would
  // vanish before the tables are in.
  copy.dirty = 1;
  uint8_t headerBytes[kPackHeaderSize];
  EncodePackHeader(copy, headerBytes);
  ok = ok && WriteAt(*io_, h, 0, headerBytes, kPackHeaderSize);
  // These writes continue where the header ended: with tables of 200 and 100 bytes, the free
  // records begin at 156 + 300 = 456.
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

  // Hiding the file is optional, so its result is ignored and the code of a failed write is put
  // back afterwards.
  const int32_t code = GetLastErrorCode();
  const uint32_t attributes = io_->GetAttributes(path);
  if (attributes != kInvalidAttributes) io_->SetAttributes(path, attributes | kAttrHidden);
  SetLastErrorCode(code);
  return ok;
}

bool VFileSysBase::RepairFromBackup() {
  const std::u16string backupPath = BackupPathOf(packPath_);
  PackHeader backup;
  if (!ReadHeaderOfFile(*io_, backupPath, &backup) || backup.dirty != 0) return false;
  // The backup decides where tables and free blocks are written; it must describe a sound pack.
  if (backup.unitSize < 512 || backup.dataStart < kPackHeaderSize || backup.fdtOffset < backup.dataStart ||
      backup.nameTableOffset != backup.fdtOffset + backup.fdtSize) {
    // These bounds also serve the area computation below: the unit size cannot be a zero divisor,
    // and fdtOffset - dataStart cannot wrap.
    return false;
  }

  const IOHandle pack = io_->OpenFile(packPath_, false, true, kOpenExisting);
  const IOHandle saved = io_->OpenFile(backupPath, true, false, kOpenExisting);
  bool ok = pack != 0 && saved != 0;

  const uint8_t one = 1;
  ok = ok && WriteAt(*io_, pack, kDirtyByteOffset, &one, 1) && io_->FlushFile(pack);

  PackHeader header;
  ok = ok && ReadHeader(*io_, saved, &header);
  if (ok) {
    // A finished backup holds 0 here; copied unchanged, it would unmark the pack before its tables
    // are restored.
    header.dirty = 1;
    uint8_t bytes[kPackHeaderSize];
    EncodePackHeader(header, bytes);
    ok = WriteAt(*io_, pack, 0, bytes, kPackHeaderSize);
  }

  Buffer scratch;
  if (ok && header.fdtSize != 0) {
    ok = scratch.SetBufferSize(header.fdtSize) &&
         ReadAt(*io_, saved, kPackHeaderSize, scratch.Data(), header.fdtSize) &&
         WriteAt(*io_, pack, header.fdtOffset, scratch.Data(), header.fdtSize);
  }
  if (ok && header.nameTableSize != 0) {
    ok = scratch.SetBufferSize(header.nameTableSize) &&
         ReadAt(*io_, saved, static_cast<uint64_t>(kPackHeaderSize) + header.fdtSize, scratch.Data(),
                header.nameTableSize) &&
         WriteAt(*io_, pack, header.nameTableOffset, scratch.Data(), header.nameTableSize);
  }

  if (ok) {
    // The number of free records is stored nowhere; it follows from what the file holds beyond the
    // tables. A file ending exactly there means an empty free list.
    const int64_t size = QueryFileSize(*io_, saved);
    const uint64_t tablesEnd = static_cast<uint64_t>(kPackHeaderSize) + header.fdtSize + header.nameTableSize;
    if (size < 0 || static_cast<uint64_t>(size) < tablesEnd) {
      if (size >= 0) SetLastErrorCode(ReadFailed);
      ok = false;
    } else if (static_cast<uint64_t>(size) > tablesEnd) {
      const uint64_t count = (static_cast<uint64_t>(size) - tablesEnd) / kBackupFreeRecordSize;
      // A block takes at least one unit, so the area's units also limit the record count: 40960
      // bytes with 4096-byte units allow ten records.
      const uint64_t areaUnits = (header.fdtOffset - header.dataStart) / header.unitSize;
      std::deque<FreeBlock> blocks;
      if (count > areaUnits || count * kBackupFreeRecordSize > UINT32_MAX) {
        SetLastErrorCode(BadBlockTag);
        ok = false;
      } else if (count != 0) {
        const uint32_t bytes = static_cast<uint32_t>(count * kBackupFreeRecordSize);
        ok = scratch.SetBufferSize(bytes) && ReadAt(*io_, saved, tablesEnd, scratch.Data(), bytes);
        uint64_t units = 0;
        for (uint64_t i = 0; ok && i < count; ++i) {
          const FreeBlock block = DecodeBackupFreeRecord(scratch.Data() + i * kBackupFreeRecordSize);
          // The running total is limited too, not just each block: in an area of ten units,
          // records of 6 and 5 units fail at the second.
          units += block.unitCount;
          // Headers are written where the records point: only into the data area.
          if (block.unitCount == 0 || block.offset < header.dataStart || units > areaUnits ||
              block.offset + static_cast<uint64_t>(block.unitCount) * header.unitSize > header.fdtOffset) {
            SetLastErrorCode(BadBlockTag);
            ok = false;
          }
          blocks.push_back(block);
        }
        // The chain is written only after the whole list has passed, so a bad last record leaves
        // no block header written.
        ok = ok && WriteFreeChain(*io_, pack, blocks);
      }
    }
  }

  // Whatever the pack gained beyond the saved Name Table is cut off.
  const uint64_t end = header.nameTableOffset + header.nameTableSize;
  ok = ok && SeekTo(*io_, pack, end) && io_->TruncateFile(pack);
  const uint8_t zero = 0;
  ok = ok && WriteAt(*io_, pack, kDirtyByteOffset, &zero, 1) && io_->FlushFile(pack);

  if (pack != 0) io_->CloseFile(pack);
  if (saved != 0) io_->CloseFile(saved);
  return ok;
}

}  // namespace kaz
