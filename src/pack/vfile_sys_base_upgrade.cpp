// VFileSysBase: version-1 packs: their summary, their descriptor table, and the upgrade in place.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/md5.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/byte_order.h"
#include "pack/default_key.h"
#include "pack/fdt_codec.h"
#include "pack/io_util.h"
#include "pack/name_table.h"
#include "pack/v1_format.h"
#include "pack/vfile_sys_base.h"
#include "platform/uuid.h"
#include "report/usage_report.h"

namespace kaz {

namespace {

constexpr uint32_t kReadChunk = 64 * 1024;
constexpr uint32_t kCopyChunk = 1024 * 1024;
constexpr size_t kMessageUnits = 1023;  // a message of at most 1024 units with its terminator
const char16_t kCopySuffix[] = u".v1bak";

// Exact sequential reads through a buffer, so that a table of small records costs one system
// call per chunk rather than two or three per record.
class ChunkReader {
 public:
  ChunkReader(KAZ_IO& io, IOHandle h) : io_(io), h_(h) {}
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  bool Seek(uint64_t offset) {
    begin_ = end_ = 0;
    return SeekTo(io_, h_, offset);
  }
  // Exactly n bytes; fewer before the end of the file: code 5.
  bool Read(uint8_t* dest, uint32_t n) {
    while (n > 0) {
      if (begin_ == end_ && !Fill()) return false;
      const uint32_t take = std::min(n, end_ - begin_);
      std::memcpy(dest, buffer_.Data() + begin_, take);
      begin_ += take;
      dest += take;
      n -= take;
    }
    return true;
  }

 private:
  bool Fill() {
    if (buffer_.Capacity() < kReadChunk && !buffer_.SetBufferSize(kReadChunk)) return false;
    uint32_t got = 0;
    if (!io_.ReadFile(h_, buffer_.Data(), kReadChunk, &got)) return false;
    if (got == 0) {
      SetLastErrorCode(ReadFailed);
      return false;
    }
    begin_ = 0;
    end_ = got;
    return true;
  }

  KAZ_IO& io_;
  IOHandle h_;
  Buffer buffer_;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

// The version-1 header at the current position of a freshly opened file. Codes 5, 16, 34.
bool ReadV1Header(KAZ_IO& io, IOHandle h, V1Header* header) {
  uint8_t bytes[kV1HeaderSize];
  uint32_t got = 0;
  if (!io.ReadFile(h, bytes, kV1HeaderSize, &got)) return false;
  if (got != kV1HeaderSize) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  DecodeV1Header(bytes, header);
  const int32_t code = CheckV1HeaderIdentity(*header);
  if (code != Success) {
    SetLastErrorCode(code);
    return false;
  }
  return true;
}

// The root directory's entry and name slot, index 0.
template <class Map>
void AppendRoot(Map* pathMap, std::deque<NameSlot>* slots) {
  auto root = std::make_unique<FileEntry>();
  root->index = static_cast<uint32_t>(slots->size());
  root->flags = kEntryDirectory;
  FileEntry* e = root.get();
  slots->push_back(NameSlot{u"\\", std::move(root)});
  pathMap->emplace(std::u16string_view(slots->back().name), e);
}

// Copies the whole file `from` over `to` (opened with `disposition`), which then ends where the
// copy ends, and flushes it. Keeps the code of the failing step.
bool CopyWholeFile(KAZ_IO& io, const std::u16string& from, const std::u16string& to, uint32_t disposition) {
  const IOHandle src = io.OpenFile(from, true, false, kOpenExisting);
  if (src == 0) return false;
  const IOHandle dst = io.OpenFile(to, false, true, disposition);
  if (dst == 0) {
    io.CloseFile(src);
    return false;
  }
  Buffer chunk;
  bool ok = chunk.SetBufferSize(kCopyChunk);
  while (ok) {
    uint32_t got = 0;
    ok = io.ReadFile(src, chunk.Data(), kCopyChunk, &got);
    if (!ok || got == 0) break;
    ok = WriteAll(io, dst, chunk.Data(), got);
  }
  ok = ok && io.TruncateFile(dst) && io.FlushFile(dst);
  io.CloseFile(src);
  return io.CloseFile(dst) && ok;
}

// Rewrites one version-1 chain in place: each block must carry `tag`, have units and lie within
// [156, areaEnd); it gets the tag "data" and a 64-bit next. `unitBudget` (may be null) bounds the
// units of the whole chain. Codes: 5/7 a block cannot be read, 39 a bad block, 6 a failed write.
// A chain that comes back to a converted block finds "data" there and fails, so it ends.
bool ConvertChain(KAZ_IO& io, IOHandle h, uint32_t first, const uint8_t tag[4], uint32_t unitSize,
                  uint64_t areaEnd, uint64_t* unitBudget) {
  for (uint32_t offset = first; offset != 0;) {
    if (offset < kV1DataStart || offset >= areaEnd) {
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

}  // namespace

bool VFileSysBase::ReadPackInfoV1(const std::u16string& path, PackInfo* info) {
  if (info == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  const IOHandle h = io->OpenFile(path, true, false, kOpenExisting);
  if (h == 0) return false;
  V1Header header;
  const bool ok = ReadV1Header(*io, h, &header);
  io->CloseFile(h);
  if (!ok) return false;
  std::memset(info, 0, sizeof(*info));
  info->version = static_cast<uint16_t>(header.version);
  info->reserved12 = static_cast<uint16_t>(header.packKind);
  info->packType = header.compression == kV1CompressionZlib   ? kFilterZlib
                   : header.compression == kV1CompressionLzma ? kFilterLzma
                                                              : kFilterNone;
  info->customKey = header.protection == 2 ? 1 : 0;
  info->unitSize = header.unitSize;
  info->dataStartLow = kV1DataStart;
  const uint64_t freeBytes = static_cast<uint64_t>(header.unitSize) * header.freeUnits;
  info->freeBytes = static_cast<uint32_t>(std::min<uint64_t>(freeBytes, UINT32_MAX));
  return true;
}

bool VFileSysBase::ReadFDTV1(const uint8_t* keyText, uint32_t keyLength, KAZ_IO& io, IOHandle h,
                             const V1Header& header, bool wideNames, PathMap* pathMap,
                             std::deque<NameSlot>* slots) const {
  ChunkReader reader(io, h);
  uint8_t four[4];
  if (!reader.Seek(header.fdtOffset) || !reader.Read(four, 4)) {
    LogError(u"VFileSysBase::ReadFDTV1() 读取FDT entry count失败");
    SetLastErrorCode(ReadFailed);
    return false;
  }
  pathMap->clear();
  slots->clear();
  const int32_t count = static_cast<int32_t>(LoadU32(four));

  std::vector<V1Entry> entries;
  std::unique_ptr<IRWFilter> filter;
  Buffer saved;
  Buffer plain;
  uint8_t raw[kV1EntryFixedSize + kV1MaxNameBytes];
  uint64_t position = static_cast<uint64_t>(header.fdtOffset) + 4;
  for (int32_t i = 0; i < count; ++i) {
    V1Entry entry;
    V1EntryResult result;
    if (header.protection == kV1EntriesPlain) {
      if (!reader.Read(raw, kV1EntryHeadSize)) return false;
      if (!HasTag(raw, kV1DataTag)) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的head tag不正确");
        SetLastErrorCode(V1HeadTag);
        return false;
      }
      const uint32_t n = LoadU32(raw + 4);
      if (n > kV1MaxNameBytes) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的文件名过长");
        SetLastErrorCode(NameTooLong);
        return false;
      }
      if (!reader.Read(raw + kV1EntryHeadSize, kV1EntryFixedSize - kV1EntryHeadSize + n)) return false;
      result = DecodeV1EntryPlain(raw, kV1EntryFixedSize + n, wideNames, &entry);
      if (result == V1EntryResult::kBadTailTag) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的tail tag不正确");
        SetLastErrorCode(V1TailTag);
        return false;
      }
    } else {
      if (!reader.Read(four, 4)) {
        LogError(u"VFileSysBase::ReadFDTV1() 读取加密fdt entry的savedSize失败");
        SetLastErrorCode(ReadFailed);
        return false;
      }
      const uint32_t savedSize = LoadU32(four);
      if (savedSize == 0) {
        LogError(u"VFileSysBase::ReadFDTV1() 加密fdt entry的savedSize为0");
        SetLastErrorCode(V1EntrySizeZero);
        return false;
      }
      if (!reader.Read(four, 4)) {
        LogError(u"VFileSysBase::ReadFDTV1() 读取加密fdt entry的originSize失败");
        SetLastErrorCode(ReadFailed);
        return false;
      }
      if (LoadU32(four) == 0) {
        LogError(u"VFileSysBase::ReadFDTV1() 加密fdt entry的originSize为0");
        SetLastErrorCode(V1EntrySizeZero);
        return false;
      }
      // Only an entry with a name too long for the reader is stored in more bytes than this.
      if (savedSize > kV1MaxSavedSize) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的文件名过长");
        SetLastErrorCode(NameTooLong);
        return false;
      }
      if (!saved.SetBufferSize(savedSize)) return false;
      if (!reader.Read(saved.Data(), savedSize)) {
        LogError(u"VFileSysBase::ReadFDTV1() 读取加密fdt entry失败");
        SetLastErrorCode(ReadFailed);
        return false;
      }
      saved.SetSize(savedSize);
      if (filter == nullptr) {
        if (header.protection == kV1EntriesScrambled) {
          // The wide variant stores symbols as UTF-16 code units, whose high byte is 0.
          if (savedSize >= 2 && saved.Data()[1] == 0) {
            auto coder = std::make_unique<CoderFilterW>();
            if (!coder->SetSeedID(header.seedId)) {
              LogError(u"VFileSysBase::ReadFDTV1() CoderFilterW::SetSeedID()失败");
              return false;
            }
            filter = std::move(coder);
          } else {
            auto coder = std::make_unique<CoderFilterA>();
            if (!coder->SetSeedID(header.seedId)) {
              LogError(u"VFileSysBase::ReadFDTV1() CoderFilterA::SetSeedID()失败");
              return false;
            }
            filter = std::move(coder);
          }
        } else {
          auto aes = std::make_unique<AESFilter>();
          if (!aes->SetKey(keyText, keyLength)) {
            LogError(u"VFileSysBase::ReadFDTV1() AESFilter::SetKey()失败");
            return false;
          }
          filter = std::move(aes);
        }
      }
      if (!filter->Decode(saved, plain, 0)) {
        LogError(u"VFileSysBase::ReadFDTV1() 加密fdt entry解密失败");
        return false;
      }
      result = DecodeV1EntryPlain(plain.Data(), plain.Size(), wideNames, &entry);
      if (result == V1EntryResult::kBadHeadTag) {
        LogError(u"VFileSysBase::ReadFDTV1() 加密fdt entry的head_tag校验失败");
        SetLastErrorCode(V1HeadTag);
        return false;
      }
      if (result == V1EntryResult::kBadTailTag) {
        LogError(u"VFileSysBase::ReadFDTV1() 加密fdt entry的tail_tag校验失败");
        SetLastErrorCode(V1TailTag);
        return false;
      }
      if (result == V1EntryResult::kNameTooLong) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的文件名过长");
        SetLastErrorCode(NameTooLong);
        return false;
      }
    }
    // Positions advance by the plain size in every protection mode.
    entry.position = position;
    position += kV1EntryFixedSize + entry.nameBytes;
    entries.push_back(std::move(entry));
  }
  filter.reset();

  AppendRoot(pathMap, slots);
  std::vector<std::u16string> paths;
  size_t failed = 0;
  switch (BuildV1Paths(entries, &paths, &failed)) {
    case V1PathResult::kOk:
      break;
    case V1PathResult::kBadName:
      LogError(u"VFileSysBase::ReadFDTV1() FDT entry的文件名%s无效", entries[failed].name.c_str());
      SetLastErrorCode(V1PathFailed);
      return false;
    case V1PathResult::kNoParent:
    case V1PathResult::kParentIsFile:
    case V1PathResult::kParentLoop:
      LogError(u"VFileSysBase::ReadFDTV1() 获取文件的绝对路径失败");
      SetLastErrorCode(V1PathFailed);
      return false;
  }

  // Stored bytes lie in blocks of the data area, so they cannot be more than it holds.
  const uint64_t dataArea = header.fdtOffset - kV1DataStart;
  for (size_t i = 0; i < entries.size(); ++i) {
    const V1Entry& v1 = entries[i];
    auto entry = std::make_unique<FileEntry>();
    entry->index = static_cast<uint32_t>(slots->size());
    if (v1.IsDirectory()) {
      entry->flags = kEntryDirectory;
    } else {
      if (v1.storedSize > dataArea) {
        LogError(u"VFileSysBase::ReadFDTV1() 文件%s的大小无效", paths[i].c_str());
        SetLastErrorCode(BadFdtEntrySize);
        return false;
      }
      entry->contentSize = v1.contentSize;
      entry->storedSize = v1.storedSize;
      entry->firstBlock = v1.firstBlock;
      if (header.compression == kV1CompressionZlib || header.compression == kV1CompressionLzma) {
        entry->flags = kEntryFiltered;
        entry->filterType = header.compression == kV1CompressionZlib ? kFilterZlib : kFilterLzma;
      } else {
        entry->flags = kEntryPlain;
        entry->filterType = kFilterNone;
      }
    }
    FileEntry* e = entry.get();
    slots->push_back(NameSlot{std::move(paths[i]), std::move(entry)});
    if (!pathMap->emplace(std::u16string_view(slots->back().name), e).second) {
      LogError(u"VFileSysBase::ReadFDTV1() 出现重名文件%s", slots->back().name.c_str());
      SetLastErrorCode(DuplicateName);
      return false;
    }
  }
  return true;
}

bool VFileSysBase::UpgradeToVer2(UpgradeProgress* progress, const std::u16string& path, bool wideNames,
                                 const uint8_t* keyText, uint32_t keyLength) {
  if (HasArchiveMember(path)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 参数错误，源KAZ包在ZIP文件中");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  IOHandle h = 0;
  const std::u16string copyPath = path + kCopySuffix;
  bool copied = false;
  auto fail = [&]() {
    const int32_t code = GetLastErrorCode();
    if (h != 0) io->CloseFile(h);
    if (copied) {
      if (CopyWholeFile(*io, copyPath, path, kOpenExisting)) {
        RemoveFile(copyPath);
      } else {
        LogError(u"VFileSysBase::UpgradeToVer2() 恢复kaz文件%s失败，原文件保存在%s", path.c_str(),
                 copyPath.c_str());
      }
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
    if (progress != nullptr) progress->OnUpgradeMessage(success, text);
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
  uint64_t fdtOffset = v1.fdtOffset;
  if (fdtOffset != 0) {
    if (!ReadFDTV1(keyText, keyLength, *io, h, v1, wideNames, &pathMap, &slots)) {
      LogError(u"VFileSysBase::UpgradeToVer2() 读取kaz文件%s的FDT失败", path.c_str());
      return fail();
    }
  } else {
    // Without a table the tables go behind everything the file holds, so that neither they nor
    // later allocations at the end of the data area can land on the header or on a block.
    const int64_t size = QueryFileSize(*io, h);
    if (size < 0) return fail();
    fdtOffset = std::max<uint64_t>(static_cast<uint64_t>(size), kV1DataStart);
    AppendRoot(&pathMap, &slots);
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

  // Everything is read and checked: keep the pack as it is before the first byte changes.
  if (!CopyWholeFile(*io, path, copyPath, kCreateAlways)) {
    const int32_t code = GetLastErrorCode();
    LogError(u"VFileSysBase::UpgradeToVer2() 备份kaz文件%s失败", path.c_str());
    RemoveFile(copyPath);
    SetLastErrorCode(code);
    return fail();
  }
  copied = true;

  if (progress != nullptr) progress->OnUpgradeBegin();
  report(0);
  uint8_t headerBytes[kPackHeaderSize];
  EncodePackHeader(header, headerBytes);
  if (!WriteAt(*io, h, 0, headerBytes, kPackHeaderSize)) {
    LogError(u"VFileSysBase::UpgradeToVer2() 写KAZ_HEAD到文件%s失败", path.c_str());
    message(false, u"Write KAZ_HEAD to KAZ file error.");
    return fail();
  }
  report(1);

  const uint64_t total = pathMap.size();
  uint64_t done = 0;
  int32_t highest = 1;
  for (const auto& item : pathMap) {
    const FileEntry& entry = *item.second;
    if (entry.firstBlock != 0 && !ConvertChain(*io, h, static_cast<uint32_t>(entry.firstBlock), kV1DataTag,
                                               v1.unitSize, fdtOffset, nullptr)) {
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
    if (!ConvertChain(*io, h, v1.fblHead, kV1FreeTag, v1.unitSize, fdtOffset, &budget)) {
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
  // The upgraded bytes must be on disk before the copy that could replace them goes.
  if (!io->FlushFile(h)) return fail();
  const IOHandle closing = h;
  h = 0;
  if (!io->CloseFile(closing)) return fail();
  RemoveFile(copyPath);

  report(100);
  message(true, u"Upgrade successful.");
  SendUsageReport(path.c_str(), kReportPackUpgraded);
  return true;
}

}  // namespace kaz
