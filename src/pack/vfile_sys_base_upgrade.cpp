// VFileSysBase: the upgrade of a version-1 pack in place.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/md5.h"
#include "foundation/host_text.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/default_key.h"
#include "pack/fdt_codec.h"
#include "pack/io_util.h"
#include "pack/name_table.h"
#include "pack/v1_format.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"
#include "platform/uuid.h"
#include "report/usage_report.h"

namespace kaz {

namespace {

constexpr size_t kMessageUnits = 1023;  // a message of at most 1024 units with its terminator
const char16_t kUndoSuffix[] = u".v1bak";
constexpr uint32_t kUndoPiece = 1u << 30;  // the longest stretch one undo record saves

// Rewrites one version-1 chain in place: each block must carry `tag`, have units and lie within
// [156, areaEnd); it gets the tag "data" and a 64-bit next. `unitBudget` (may be null) bounds the
// units of the whole chain. Only the blocks in `saved` (sorted), whose headers the undo file
// holds, are written. Codes: 5/7 a block cannot be read, 39 a bad block, 6 a failed write.
// A chain that comes back to a converted block finds "data" there and fails, so it ends.
bool ConvertChain(KAZ_IO& io, IOHandle h, uint32_t first, const uint8_t tag[4], uint32_t unitSize,
                  uint64_t areaEnd, uint64_t* unitBudget, const std::vector<uint64_t>& saved) {
  for (uint32_t offset = first; offset != 0;) {
    if (offset < kV1DataStart || offset >= areaEnd || !std::binary_search(saved.begin(), saved.end(), offset)) {
      SetLastErrorCode(V1BlockTag);
      return false;
    }
    uint8_t bytes[kBlockHeaderSize];
    if (!ReadAt(io, h, offset, bytes, kBlockHeaderSize)) return false;
    V1BlockHeader block;
    DecodeV1BlockHeader(bytes, &block);
    const uint64_t extent = static_cast<uint64_t>(block.unitCount) * unitSize;
    if (!HasTag(block.tag, tag) || block.unitCount == 0 || extent > areaEnd - offset ||
        (unitBudget != nullptr && block.unitCount > *unitBudget)) {
      SetLastErrorCode(V1BlockTag);
      return false;
    }
    if (unitBudget != nullptr) *unitBudget -= block.unitCount;
    EncodeBlockHeader(block.unitCount, block.next, bytes);
    if (!WriteAt(io, h, offset, bytes, kBlockHeaderSize)) return false;
    offset = block.next;
  }
  return true;
}

// One block of a version-1 chain: its offset, the bytes its units cover, and the chain it belongs
// to (the files in the order they are converted, then the free list).
struct V1Extent {
  uint64_t offset;
  uint64_t bytes;
  size_t chain;
};

enum class ChainWalk { kSound, kBroken, kTooLong };

// Walks one version-1 chain without changing it and adds its blocks to `extents`. kBroken, with
// nothing added, at a block ConvertChain would refuse: the conversion then reports it as usual.
// kTooLong when the chain has more units than the data area holds: it comes back to itself.
// Every sound block met, in any case, goes to `visited`: the conversion may rewrite its header.
ChainWalk CollectChain(KAZ_IO& io, IOHandle h, uint32_t first, const uint8_t tag[4], uint32_t unitSize,
                       uint64_t areaEnd, size_t chain, std::vector<V1Extent>* extents,
                       std::vector<uint64_t>* visited) {
  const size_t before = extents->size();
  const int32_t code = GetLastErrorCode();
  uint64_t unitBudget = (areaEnd - kV1DataStart) / unitSize;
  for (uint32_t offset = first; offset != 0;) {
    uint8_t bytes[kBlockHeaderSize];
    V1BlockHeader block;
    bool sound = offset >= kV1DataStart && offset < areaEnd && ReadAt(io, h, offset, bytes, kBlockHeaderSize);
    if (sound) {
      DecodeV1BlockHeader(bytes, &block);
      const uint64_t extent = static_cast<uint64_t>(block.unitCount) * unitSize;
      sound = HasTag(block.tag, tag) && block.unitCount != 0 && extent <= areaEnd - offset;
      if (sound) visited->push_back(offset);
      if (sound && block.unitCount > unitBudget) {
        extents->resize(before);
        return ChainWalk::kTooLong;
      }
      if (sound) {
        unitBudget -= block.unitCount;
        extents->push_back({offset, extent, chain});
      }
    }
    if (!sound) {
      extents->resize(before);
      SetLastErrorCode(code);
      return ChainWalk::kBroken;
    }
    offset = block.next;
  }
  return ChainWalk::kSound;
}

// The chains that overlap another chain or themselves; of two chains that overlap, the one
// converted later is named, as the conversion would reach the shared bytes there.
std::vector<bool> OverlappingChains(std::vector<V1Extent> extents, size_t chains) {
  std::vector<bool> overlapping(chains, false);
  std::sort(extents.begin(), extents.end(),
            [](const V1Extent& a, const V1Extent& b) { return a.offset < b.offset; });
  size_t reach = 0;  // the extent reaching furthest among those before
  for (size_t i = 1; i < extents.size(); ++i) {
    const V1Extent& prior = extents[reach];
    if (extents[i].offset < prior.offset + prior.bytes) {
      overlapping[std::max(prior.chain, extents[i].chain)] = true;
    }
    if (extents[i].offset + extents[i].bytes > prior.offset + prior.bytes) reach = i;
  }
  return overlapping;
}

}  // namespace

bool VFileSysBase::UpgradeToVer2(UpgradeProgress* progress, const std::u16string& path, bool wideNames,
                                 const uint8_t* keyText, uint32_t keyLength) {
  if (HasArchiveMember(path)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 参数错误，源KAZ包在ZIP文件中");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // The pack is rewritten in place: no other engine may hold it meanwhile. The lock comes first,
  // so that what another engine's upgrade in progress has on disk is never taken for a leftover.
  platform::FileLock hold;
  if (hold.TryLock(path) == platform::FileLockResult::kHeld) {
    LogError(u"VFileSysBase::UpgradeToVer2() KAZ包%s正被另一个KAZ对象或进程以写模式打开", path.c_str());
    LogError(u"VFileSysBase::UpgradeToVer2() 升级kaz文件%s到2.0格式失败", path.c_str());
    SendUsageReport(path.c_str(), kReportPackUpgradeFailed);
    SetLastErrorCode(MountConflict);
    return false;
  }
  // What an earlier upgrade of this path left is settled first: the pack is then either the
  // version-1 pack or a finished one, and the undo file's name is free.
  if (!ResolveUpgradeLeftover(path, true, u"VFileSysBase::UpgradeToVer2()")) {
    const int32_t code = GetLastErrorCode();
    LogError(u"VFileSysBase::UpgradeToVer2() 升级kaz文件%s到2.0格式失败", path.c_str());
    SendUsageReport(path.c_str(), kReportPackUpgradeFailed);
    SetLastErrorCode(code);
    return false;
  }
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  IOHandle h = 0;
  const std::u16string undoPath = path + kUndoSuffix;
  bool touched = false;  // the pack may have changed: its undo file is complete on disk
  auto fail = [&]() {
    const int32_t code = GetLastErrorCode();
    if (h != 0) io->CloseFile(h);
    if (touched && !UndoUpgrade(*io, path, undoPath)) {
      LogError(u"VFileSysBase::UpgradeToVer2() 恢复kaz文件%s失败，恢复所需的数据保存在%s，下次加载或升级时会再次恢复",
               path.c_str(), undoPath.c_str());
    }
    LogError(u"VFileSysBase::UpgradeToVer2() 升级kaz文件%s到2.0格式失败", path.c_str());
    SendUsageReport(path.c_str(), kReportPackUpgradeFailed);
    SetLastErrorCode(code);
    return false;
  };
  auto report = [progress](int32_t percent) {
    if (progress != nullptr) progress->OnUpgradeProgress(percent);
  };
  auto message = [progress](bool success, const char16_t* text) {
    if (progress != nullptr) progress->OnUpgradeMessage(success, ToHostText(text).c_str());
  };

  h = io->OpenFile(path, true, true, kOpenExisting);
  if (h == 0) {
    LogError(u"VFileSysBase::UpgradeToVer2() 打开文件失败%s", path.c_str());
    return fail();
  }
  V1Header v1;
  if (!ReadV1Header(*io, h, &v1)) {
    if (GetLastErrorCode() == WrongVersion) {
      LogError(u"VFileSysBase::UpgradeToVer2() kaz文件%s不为1.0的格式，不能升级为2.0格式", path.c_str());
    } else {
      LogError(u"VFileSysBase::UpgradeToVer2() 读取源KAZ的KAZ_HEAD失败");
    }
    return fail();
  }
  // A geometry that the current format cannot load is refused as a pack with an impossible header.
  if (v1.unitSize < 512 || (v1.fdtOffset != 0 && v1.fdtOffset < kV1DataStart)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 读取源KAZ的KAZ_HEAD失败");
    SetLastErrorCode(BadMagic);
    return fail();
  }

  PathMap pathMap;
  std::deque<NameSlot> slots;
  if (!ReadFDTV1(keyText, keyLength, *io, h, v1, wideNames, &pathMap, &slots)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 读取kaz文件%s的FDT失败", path.c_str());
    return fail();
  }
  uint64_t fdtOffset = v1.fdtOffset;
  if (fdtOffset == 0) {
    // Without a table the tables go behind everything the file holds, so that neither they nor
    // later allocations at the end of the data area can land on the header or on a block.
    const int64_t size = QueryFileSize(*io, h);
    if (size < 0) return fail();
    fdtOffset = std::max<uint64_t>(static_cast<uint64_t>(size), kV1DataStart);
  }

  const bool customKey = v1.protection > kV1EntriesScrambled;
  const uint8_t* key = customKey ? keyText : DefaultKeyText();
  const uint32_t length = customKey ? keyLength : DefaultKeyLength();
  AESFilter aes;
  if (!aes.SetKey(key, length)) return fail();

  // Both tables in memory: the FDT in path order, the Name Table in index order.
  std::string names;
  try {
    for (const NameSlot& slot : slots) {
      const std::string utf8 = NameToUtf8(slot.name);
      if (!DecodesTo(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), slot.name)) {
        // An unpaired surrogate of a wide name has no UTF-8 form: it would be read as another name.
        LogError(u"VFileSysBase::UpgradeToVer2() 文件名%s无效", slot.name.c_str());
        SetLastErrorCode(V1PathFailed);
        return fail();
      }
      if (utf8.size() > kMaxWrittenNameBytes) {
        LogError(u"VFileSysBase::UpgradeToVer2() 文件名%s过长", slot.name.c_str());
        SetLastErrorCode(NameTooLong);
        return fail();
      }
      AppendNameRecord(utf8, &names);
    }
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return fail();
  }
  const uint64_t fdtBytes = static_cast<uint64_t>(pathMap.size()) * kFdtRecordSize;
  if (fdtBytes > UINT32_MAX || names.size() > UINT32_MAX) {
    SetLastErrorCode(OutOfMemory);
    return fail();
  }
  Buffer fdt;
  if (!fdt.SetBufferSize(static_cast<uint32_t>(fdtBytes))) return fail();
  {
    FdtCodec codec(&aes);
    uint8_t* out = fdt.Data();
    for (const auto& item : pathMap) {
      if (!codec.Encode(*item.second, out)) return fail();
      out += kFdtRecordSize;
    }
  }

  PackHeader header;
  InitNewPackHeader(&header, v1.unitSize, kV1DataStart, v1.packKind == 2 ? 2 : 1);
  header.fblHead = v1.fblHead;
  header.fdtOffset = fdtOffset;
  header.fdtSize = static_cast<uint32_t>(fdtBytes);
  header.nameTableOffset = fdtOffset + fdtBytes;
  header.nameTableSize = static_cast<uint32_t>(names.size());
  if (!ComputeMd5(key, length, header.keyDigest)) {
    SetLastErrorCode(KeySetupFailed);
    return fail();
  }
  if (!platform::CreateUuid(header.uuid)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 创建.kaz文件失败。创建UUID失败");
    SetLastErrorCode(UuidFailed);
    return fail();
  }

  // The chains are converted in place below. They are walked once before, without a change, to
  // find chains whose blocks overlap (into themselves or another chain): each block may be sound,
  // but the current format does not let such a pack be written. The conversion refuses those.
  std::vector<bool> overlapping;
  std::vector<uint64_t> savedBlocks;  // every block header the conversion may rewrite, sorted
  {
    std::vector<V1Extent> extents;
    std::vector<size_t> tooLong;
    std::vector<uint64_t>& visited = savedBlocks;
    size_t chain = 0;
    for (const auto& item : pathMap) {
      const FileEntry& entry = *item.second;
      if (entry.firstBlock != 0 &&
          CollectChain(*io, h, static_cast<uint32_t>(entry.firstBlock), kV1DataTag, v1.unitSize, fdtOffset,
                       chain, &extents, &visited) == ChainWalk::kTooLong) {
        tooLong.push_back(chain);
      }
      ++chain;
    }
    if (v1.fblHead != 0 &&
        CollectChain(*io, h, v1.fblHead, kV1FreeTag, v1.unitSize, fdtOffset, chain, &extents, &visited) ==
            ChainWalk::kTooLong) {
      tooLong.push_back(chain);
    }
    overlapping = OverlappingChains(std::move(extents), pathMap.size() + 1);
    for (size_t c : tooLong) overlapping[c] = true;
    std::sort(visited.begin(), visited.end());
    visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
  }

  // Everything is read and checked. Before the first byte of the pack changes, the bytes the
  // conversion overwrites go to the undo file: the header, every block header it may rewrite and
  // the stretch the new tables take inside the file, with the file's size.
  const int64_t packSize = QueryFileSize(*io, h);
  if (packSize < 0) return fail();
  std::vector<UndoRange> ranges;
  try {
    ranges.push_back({0, kPackHeaderSize});
    for (uint64_t offset : savedBlocks) ranges.push_back({offset, kBlockHeaderSize});
    const uint64_t size = static_cast<uint64_t>(packSize);
    const uint64_t tablesEnd = std::min<uint64_t>(header.nameTableOffset + header.nameTableSize, size);
    for (uint64_t at = header.fdtOffset; at < tablesEnd;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kUndoPiece, tablesEnd - at));
      ranges.push_back({at, n});
      at += n;
    }
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return fail();
  }
  uint8_t headerBytes[kPackHeaderSize];
  EncodePackHeader(header, headerBytes);
  if (!WriteUpgradeUndo(*io, h, undoPath, ranges, static_cast<uint64_t>(packSize), headerBytes)) {
    const int32_t code = GetLastErrorCode();
    LogError(u"VFileSysBase::UpgradeToVer2() 备份kaz文件%s失败", path.c_str());
    SetLastErrorCode(code);
    return fail();
  }
  touched = true;

  if (progress != nullptr) progress->OnUpgradeBegin();
  report(0);
  // The header carries the dirty byte until the conversion is complete: a pack found so has its
  // saved bytes put back.
  headerBytes[kDirtyByteOffset] = 1;
  if (!WriteAt(*io, h, 0, headerBytes, kPackHeaderSize)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 写KAZ_HEAD到文件%s失败", path.c_str());
    message(false, u"Write KAZ_HEAD to KAZ file error.");
    return fail();
  }
  report(1);

  const uint64_t total = pathMap.size();
  uint64_t done = 0;
  int32_t highest = 1;
  size_t chain = 0;
  for (const auto& item : pathMap) {
    const FileEntry& entry = *item.second;
    if (overlapping[chain++]) SetLastErrorCode(V1BlockTag);
    if (entry.firstBlock != 0 &&
        (overlapping[chain - 1] || !ConvertChain(*io, h, static_cast<uint32_t>(entry.firstBlock), kV1DataTag,
                                                 v1.unitSize, fdtOffset, nullptr, savedBlocks))) {
      const int32_t code = GetLastErrorCode();
      message(false, FormatWide(kMessageUnits, u"Upgrade file: %s failed.", slots[entry.index].name.c_str()).c_str());
      LogError(u"VFileSysBase::UpgradeToVer2() 升级文件数据块链及空闲数据链到2.0格式失败");
      SetLastErrorCode(code);
      return fail();
    }
    const int32_t value = static_cast<int32_t>(96 * ++done / total);
    if (value > highest) {
      report(value + 1);
      highest = value + 1;
    }
  }
  if (v1.fblHead != 0) {
    uint64_t budget = (fdtOffset - kV1DataStart) / v1.unitSize;
    if (overlapping[chain]) SetLastErrorCode(V1BlockTag);
    if (overlapping[chain] || !ConvertChain(*io, h, v1.fblHead, kV1FreeTag, v1.unitSize, fdtOffset, &budget, savedBlocks)) {
      message(false, u"Upgrade FBL failed.");
      LogError(u"VFileSysBase::UpgradeToVer2() 升级文件数据块链及空闲数据链到2.0格式失败");
      return fail();
    }
  }
  report(98);

  if (header.fdtSize != 0 && !WriteAt(*io, h, header.fdtOffset, fdt.Data(), header.fdtSize)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 写KAZ_FDT到文件%s失败", path.c_str());
    message(false, u"Write FDT to KAZ file error.");
    return fail();
  }
  report(99);
  if (header.nameTableSize != 0 &&
      !WriteAt(*io, h, header.nameTableOffset, names.data(), header.nameTableSize)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 写NAME TABLE到文件%s失败", path.c_str());
    message(false, u"Write name table to KAZ file error.");
    return fail();
  }
  // The converted bytes are on disk before the dirty byte is cleared, and that before the undo
  // file goes: the cleared byte makes the upgrade final.
  const uint8_t clean = 0;
  if (!io->FlushFile(h) || !WriteAt(*io, h, kDirtyByteOffset, &clean, 1) || !io->FlushFile(h)) return fail();
  touched = false;
  io->CloseFile(h);
  h = 0;
  if (!RemoveFile(undoPath) || !platform::SyncNativeDirectoryOf(undoPath)) {
    // Harmless: the next upgrade or load of the path finds the pack finished and removes it.
    LogError(u"VFileSysBase::UpgradeToVer2() 删除升级留下的文件%s失败", undoPath.c_str());
  }

  report(100);
  message(true, u"Upgrade successful.");
  SendUsageReport(path.c_str(), kReportPackUpgraded);
  return true;
}

}  // namespace kaz
