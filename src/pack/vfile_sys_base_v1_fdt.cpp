// VFileSysBase: the summary and the descriptor table of a version-1 pack.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/byte_order.h"
#include "pack/io_util.h"
#include "pack/v1_format.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

namespace {

// Size of the read buffer and the most one system read asks for; a longer request is served by
// several fills.
constexpr uint32_t kReadChunk = 64 * 1024;

// Exact sequential reads through a buffer, so that a table of small records costs one system
// call per chunk rather than two or three per record.
class ChunkReader {
 public:
  // Borrows both `io` and the handle and closes neither. Fill() reads at the handle's own file
  // position, so nothing else may move that position between reads.
  ChunkReader(KAZ_IO& io, IOHandle h) : io_(io), h_(h) {}
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Dropping the buffered bytes makes the next Read() fill from the new offset instead of serving
  // bytes of the old one.
  bool Seek(uint64_t offset) {
    begin_ = end_ = 0;
    return SeekTo(io_, h_, offset);
  }
  // Exactly n bytes; fewer before the end of the file: code 5.
  bool Read(uint8_t* dest, uint32_t n) {
    // Takes what is buffered and refills when that runs out: with 30 bytes left, a request for 100
    // copies 30, fills, then copies 70. After a failure `dest` may hold part of the bytes; a
    // request for 0 bytes succeeds without touching the file.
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
    // The buffer is allocated at the first fill and kept for the later ones.
    if (buffer_.Capacity() < kReadChunk && !buffer_.SetBufferSize(kReadChunk)) return false;
    uint32_t got = 0;
    if (!io_.ReadFile(h_, buffer_.Data(), kReadChunk, &got)) return false;
    // A read that succeeds with no bytes is the end of the file, which is an error here because
    // Read() promises exact counts. A short read is fine: Read() just fills again.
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
  // The unread bytes are [begin_, end_); equal values mean the buffer is empty.
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

// The root directory's entry and name slot, index 0.
template <class Map>
void AppendRoot(Map* pathMap, std::deque<NameSlot>* slots) {
  // The slot owns the entry and the map only points at it, so the raw pointer is taken before the
  // move empties `root`. The map's key is a view of the slot's name, which stays valid because
  // push_back on a deque does not move existing elements.
  auto root = std::make_unique<FileEntry>();
  root->index = static_cast<uint32_t>(slots->size());
  root->flags = kEntryDirectory;
  FileEntry* e = root.get();
  slots->push_back(NameSlot{u"\\", std::move(root)});
  pathMap->emplace(std::u16string_view(slots->back().name), e);
}

}  // namespace

// The leftover undo file is asked first, because the header of a half-converted pack is no longer
// a version-1 one. `info` is written only after a header has been obtained, so a failure leaves it
// as it was.
bool VFileSysBase::ReadPackInfoV1(const std::u16string& path, PackInfo* info) {
  if (info == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  V1Header header;
  uint8_t pending[kV1HeaderSize];
  if (PendingUpgradeHeader(path, pending)) {
    // An upgrade cut short: the summary of the version-1 pack that the next load puts back.
    DecodeV1Header(pending, &header);
  } else {
    std::unique_ptr<KAZ_IO> io = NewNativeIO();
    const IOHandle h = io->OpenFile(path, true, false, kOpenExisting);
    if (h == 0) return false;
    const bool ok = ReadV1Header(*io, h, &header);
    // Closed before the result is looked at, so that both outcomes release the handle.
    io->CloseFile(h);
    if (!ok) return false;
  }
  // Fields that are not set below read as zero.
  std::memset(info, 0, sizeof(*info));
  info->version = static_cast<uint16_t>(header.version);
  info->reserved12 = static_cast<uint16_t>(header.packKind);
  info->packType = header.compression == kV1CompressionZlib   ? kFilterZlib
                   : header.compression == kV1CompressionLzma ? kFilterLzma
                                                              : kFilterNone;
  info->customKey = header.protection == 2 ? 1 : 0;
  info->unitSize = header.unitSize;
  info->dataStartLow = kV1DataStart;
  // Widened before multiplying, then capped to the 32-bit field: 65536 units of 65536 bytes are
  // 4294967296, which is reported as 4294967295 rather than wrapping to 0.
  const uint64_t freeBytes = static_cast<uint64_t>(header.unitSize) * header.freeUnits;
  info->freeBytes = static_cast<uint32_t>(std::min<uint64_t>(freeBytes, UINT32_MAX));
  return true;
}

// Works in three passes: decode every record into `entries`, resolve their full paths, then build
// the slots and the map. A failure can leave the outputs partly filled, so they are usable only
// when this returns true. The map's keys and pointers refer into `slots`, which must outlive it.
bool VFileSysBase::ReadFDTV1(const uint8_t* keyText, uint32_t keyLength, KAZ_IO& io, IOHandle h,
                             const V1Header& header, bool wideNames, PathMap* pathMap,
                             std::deque<NameSlot>* slots) const {
  // The map goes first because its keys are views of names held in the slots.
  pathMap->clear();
  slots->clear();
  if (header.fdtOffset == 0) {  // a pack without a table holds the root alone
    AppendRoot(pathMap, slots);
    return true;
  }
  ChunkReader reader(io, h);
  uint8_t four[4];
  if (!reader.Seek(header.fdtOffset) || !reader.Read(four, 4)) {
    LogError(u"VFileSysBase::ReadFDTV1() 读取FDT entry count失败");
    SetLastErrorCode(ReadFailed);
    return false;
  }
  const int32_t count = static_cast<int32_t>(LoadU32(four));

  // Grows as records are really read; nothing is reserved from the count, so a huge count in a
  // short file ends in a failed read, not a huge allocation.
  std::vector<V1Entry> entries;
  // Created at the first encoded entry and reused for the rest of the table.
  std::unique_ptr<IRWFilter> filter;
  Buffer saved;
  Buffer plain;
  uint8_t raw[kV1EntryFixedSize + kV1MaxNameBytes];
  // The first entry follows the 4-byte count: with the table at 1000 it is at 1004, and the next
  // at 1004 plus the fixed size plus the first name's bytes.
  uint64_t position = static_cast<uint64_t>(header.fdtOffset) + 4;
  for (int32_t i = 0; i < count; ++i) {
    V1Entry entry;
    V1EntryResult result;
    if (header.protection == kV1EntriesPlain) {
      // The head is read alone because it holds the name length, which decides how much more to
      // read.
      if (!reader.Read(raw, kV1EntryHeadSize)) return false;
      if (!HasTag(raw, kV1DataTag)) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的head tag不正确");
        SetLastErrorCode(V1HeadTag);
        return false;
      }
      const uint32_t n = LoadU32(raw + 4);
      // Must come before the next read: `raw` has room for the fixed part and a name of at most
      // this many bytes.
      if (n > kV1MaxNameBytes) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的文件名过长");
        SetLastErrorCode(NameTooLong);
        return false;
      }
      // Lands right behind the head, so that `raw` holds the whole record in one piece for the
      // decoder.
      if (!reader.Read(raw + kV1EntryHeadSize, kV1EntryFixedSize - kV1EntryHeadSize + n)) return false;
      result = DecodeV1EntryPlain(raw, kV1EntryFixedSize + n, wideNames, &entry);
      if (result == V1EntryResult::kBadTailTag) {
        LogError(u"VFileSysBase::ReadFDTV1() FDT entry的tail tag不正确");
        SetLastErrorCode(V1TailTag);
        return false;
      }
    } else {
      // An encoded record is its stored size, its original size, then the stored bytes. The
      // original size is only checked for zero; the length decoded below is the one the filter
      // produced.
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
      // Decode() is given no separate length, so the buffer itself must carry the number of bytes
      // read.
      saved.SetSize(savedSize);
      // The first entry settles the choice between the wide and the narrow coder for the whole
      // table; later entries are not examined again.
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
          // Reached for each protection that is neither plain nor scrambled; the key comes from
          // the caller, not from the header.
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
    // Uses the name length before the entry is moved away on the next line.
    position += kV1EntryFixedSize + entry.nameBytes;
    entries.push_back(std::move(entry));
  }
  filter.reset();

  // Appended before the others so that the root gets index 0 and entries[i] gets index i + 1.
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
    // Only the entry's own data is filled in here; its parent and sibling links are left alone.
    auto entry = std::make_unique<FileEntry>();
    entry->index = static_cast<uint32_t>(slots->size());
    if (v1.IsDirectory()) {
      entry->flags = kEntryDirectory;
    } else {
      // Checked for files only; a directory keeps the default sizes and first block.
      if (v1.storedSize > dataArea) {
        LogError(u"VFileSysBase::ReadFDTV1() 文件%s的大小无效", paths[i].c_str());
        SetLastErrorCode(BadFdtEntrySize);
        return false;
      }
      entry->contentSize = v1.contentSize;
      entry->storedSize = v1.storedSize;
      entry->firstBlock = v1.firstBlock;
      // Compression is a property of the whole pack, so its files all get the same filter.
      if (header.compression == kV1CompressionZlib || header.compression == kV1CompressionLzma) {
        entry->flags = kEntryFiltered;
        entry->filterType = header.compression == kV1CompressionZlib ? kFilterZlib : kFilterLzma;
      } else {
        entry->flags = kEntryPlain;
        entry->filterType = kFilterNone;
      }
    }
    // Taken before the move, as for the root. The path is moved as well, so from here on the name
    // must be read from the slot.
    FileEntry* e = entry.get();
    slots->push_back(NameSlot{std::move(paths[i]), std::move(entry)});
    // A path already present, the root's included, is refused here; the rejected entry stays in
    // `slots` without a place in the map.
    if (!pathMap->emplace(std::u16string_view(slots->back().name), e).second) {
      LogError(u"VFileSysBase::ReadFDTV1() 出现重名文件%s", slots->back().name.c_str());
      SetLastErrorCode(DuplicateName);
      return false;
    }
  }
  return true;
}

}  // namespace kaz
