// VFileSysBase: the undo file of an upgrade, which makes the conversion in place all or nothing.
//
// Layout of path + ".v1bak" (little-endian):
//   0    8  magic "KAZUNDO1"
//   8    1  1 once the file is complete, 0 while it is written
//   9    3  zero
//   12   4  number of records
//   16   8  size of the version-1 pack
//   24 156  the header of the finished pack (dirty byte 0)
//   180     records {offset:8, length:4, the pack's bytes there before the upgrade}; the first is
//           the version-1 header (offset 0, 156 bytes)
//   end-4 4 CRC-32 of the bytes from offset 12 to here
// The pack is not changed before the file is complete on disk. While the pack converts, its
// header is the finished one with the dirty byte set; clearing that byte finishes the upgrade.
// So: an incomplete undo file means the pack is untouched; a complete one whose finished header
// the pack carries byte for byte means the upgrade is done; any other pack gets the saved bytes
// back and its old size, which makes it the version-1 pack again.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filters/crc32.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/byte_order.h"
#include "pack/io_util.h"
#include "pack/pack_format.h"
#include "pack/v1_format.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"

namespace kaz {

namespace {

const char16_t kUndoSuffix[] = u".v1bak";
const uint8_t kUndoMagic[8] = {'K', 'A', 'Z', 'U', 'N', 'D', 'O', '1'};
constexpr uint32_t kCompleteOffset = 8;
constexpr uint32_t kCountOffset = 12;
constexpr uint32_t kSizeOffset = 16;
constexpr uint32_t kFinishedOffset = 24;
constexpr uint32_t kFixedSize = kFinishedOffset + kPackHeaderSize;
constexpr uint32_t kRecordPrefix = 12;
constexpr uint32_t kTrailerSize = 4;
constexpr uint32_t kChunk = 1024 * 1024;
const uint8_t kV1Magic[4] = {'k', 'a', 'z', ' '};

// Closes a handle of `io` when it goes out of scope.
class ScopedFile {
 public:
  ScopedFile(KAZ_IO& io, IOHandle h) : io_(io), h_(h) {}
  ~ScopedFile() {
    if (h_ != 0) io_.CloseFile(h_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  IOHandle get() const { return h_; }
  // Closes now; false when the close fails.
  bool Close() {
    const IOHandle h = h_;
    h_ = 0;
    return h == 0 || io_.CloseFile(h);
  }

 private:
  KAZ_IO& io_;
  IOHandle h_;
};

enum class UndoState {
  kForeign,     // not an undo file, nor a copy of a version-1 pack
  kLegacyCopy,  // a whole copy of a version-1 pack
  kIncomplete,  // an undo file whose writing did not finish
  kDamaged,     // marked complete but not sound, or unreadable
  kComplete,
};

struct UndoRecord {
  uint64_t offset;  // in the pack
  uint32_t length;
  uint64_t at;  // where its bytes lie in the undo file
};

struct Undo {
  uint64_t packSize = 0;
  uint8_t finished[kPackHeaderSize] = {};
  uint8_t original[kPackHeaderSize] = {};
  std::vector<UndoRecord> records;
};

// Reads and checks the file at `path`. The file is hostile: every record must lie in it and in
// the pack it describes, the checksum must match, the first record must be a version-1 header
// and the finished header a clean version-2 one.
UndoState ReadUndo(KAZ_IO& io, const std::u16string& path, Undo* undo) {
  ScopedFile file(io, io.OpenFile(path, true, false, kOpenExisting));
  if (file.get() == 0) return UndoState::kDamaged;
  const int64_t fileSize = QueryFileSize(io, file.get());
  uint8_t fixed[kFixedSize];
  uint32_t got = 0;
  if (fileSize < 0 || !io.ReadFileAt(file.get(), 0, fixed, kFixedSize, &got)) return UndoState::kDamaged;
  if (got < sizeof(kUndoMagic) || std::memcmp(fixed, kUndoMagic, sizeof(kUndoMagic)) != 0) {
    return got >= 8 && std::memcmp(fixed, kV1Magic, 4) == 0 && LoadU32(fixed + 4) == 0 ? UndoState::kLegacyCopy
                                                                                     : UndoState::kForeign;
  }
  if (got <= kCompleteOffset || fixed[kCompleteOffset] == 0) return UndoState::kIncomplete;
  const uint64_t size = static_cast<uint64_t>(fileSize);
  if (fixed[kCompleteOffset] != 1 || size < kFixedSize + kTrailerSize) return UndoState::kDamaged;

  // The checksum over everything the complete mark vouches for.
  const uint64_t end = size - kTrailerSize;
  Buffer chunk;
  if (!chunk.SetBufferSize(kChunk)) return UndoState::kDamaged;
  uint32_t crc = 0;
  for (uint64_t at = kCountOffset; at < end;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, end - at));
    if (!ReadAt(io, file.get(), at, chunk.Data(), n)) return UndoState::kDamaged;
    crc = Crc32(chunk.Data(), n, crc);
    at += n;
  }
  uint8_t trailer[kTrailerSize];
  if (!ReadAt(io, file.get(), end, trailer, kTrailerSize) || LoadU32(trailer) != crc) return UndoState::kDamaged;

  undo->packSize = LoadU64(fixed + kSizeOffset);
  std::memcpy(undo->finished, fixed + kFinishedOffset, kPackHeaderSize);
  PackHeader finished;
  DecodePackHeader(undo->finished, &finished);
  if (undo->packSize < kV1HeaderSize || CheckPackHeaderIdentity(finished) != Success || finished.dirty != 0) {
    return UndoState::kDamaged;
  }
  const uint32_t count = LoadU32(fixed + kCountOffset);
  if (count == 0 || count > (end - kFixedSize) / (kRecordPrefix + 1)) return UndoState::kDamaged;
  undo->records.clear();
  undo->records.reserve(count);
  uint64_t at = kFixedSize;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t prefix[kRecordPrefix];
    if (end - at < kRecordPrefix || !ReadAt(io, file.get(), at, prefix, kRecordPrefix)) return UndoState::kDamaged;
    UndoRecord r{LoadU64(prefix), LoadU32(prefix + 8), at + kRecordPrefix};
    if (r.length == 0 || r.length > end - r.at || r.offset > undo->packSize || r.length > undo->packSize - r.offset) {
      return UndoState::kDamaged;
    }
    undo->records.push_back(r);
    at = r.at + r.length;
  }
  if (at != end) return UndoState::kDamaged;
  const UndoRecord& first = undo->records.front();
  if (first.offset != 0 || first.length != kPackHeaderSize ||
      !ReadAt(io, file.get(), first.at, undo->original, kPackHeaderSize)) {
    return UndoState::kDamaged;
  }
  V1Header v1;
  DecodeV1Header(undo->original, &v1);
  if (CheckV1HeaderIdentity(v1) != Success) return UndoState::kDamaged;
  return UndoState::kComplete;
}

enum class PackState {
  kFinished,    // the pack carries the finished header: the upgrade is done
  kToRestore,   // the version-1 header, or the finished one marked dirty: it goes back
  kUnrelated,   // any other header, or a file shorter than the version-1 pack was
};

// What the pack at `path` is with respect to the complete undo file `undo`. Only the two headers
// the upgrade writes and the one it saved are recognised, so that a stale or hostile undo file
// never writes into a pack that is not the one it was made of.
PackState StateOfPack(KAZ_IO& io, const std::u16string& path, const Undo& undo) {
  const int32_t code = GetLastErrorCode();
  ScopedFile pack(io, io.OpenFile(path, true, false, kOpenExisting));
  uint8_t bytes[kPackHeaderSize];
  const int64_t size = pack.get() != 0 ? QueryFileSize(io, pack.get()) : -1;
  const bool read = size >= 0 && ReadAt(io, pack.get(), 0, bytes, kPackHeaderSize);
  SetLastErrorCode(code);
  if (!read) return PackState::kUnrelated;
  if (std::memcmp(bytes, undo.finished, kPackHeaderSize) == 0) return PackState::kFinished;
  uint8_t converting[kPackHeaderSize];
  std::memcpy(converting, undo.finished, kPackHeaderSize);
  converting[kDirtyByteOffset] = 1;
  const bool known = std::memcmp(bytes, undo.original, kPackHeaderSize) == 0 ||
                     std::memcmp(bytes, converting, kPackHeaderSize) == 0;
  return known && static_cast<uint64_t>(size) >= undo.packSize ? PackState::kToRestore : PackState::kUnrelated;
}

// Puts the saved bytes back into the pack and cuts it to its old size, then flushes it. Every
// step can be repeated, so a restore cut short is finished by the next one.
bool RestorePack(KAZ_IO& io, const std::u16string& path, const std::u16string& undoPath, const Undo& undo) {
  ScopedFile pack(io, io.OpenFile(path, false, true, kOpenExisting));
  if (pack.get() == 0) return false;
  ScopedFile file(io, io.OpenFile(undoPath, true, false, kOpenExisting));
  if (file.get() == 0) return false;
  Buffer chunk;
  if (!chunk.SetBufferSize(kChunk)) return false;
  for (const UndoRecord& r : undo.records) {
    for (uint32_t done = 0; done < r.length;) {
      const uint32_t n = std::min(kChunk, r.length - done);
      if (!ReadAt(io, file.get(), r.at + done, chunk.Data(), n) ||
          !WriteAt(io, pack.get(), r.offset + done, chunk.Data(), n)) {
        return false;
      }
      done += n;
    }
  }
  if (!SeekTo(io, pack.get(), undo.packSize) || !io.TruncateFile(pack.get()) || !io.FlushFile(pack.get())) {
    return false;
  }
  return pack.Close();
}

// Whether the first bytes of the pack are the whole file `copyPath` (which may have been cut
// short while it was made): then the pack was never changed after the copy began.
bool PackBeginsWith(KAZ_IO& io, const std::u16string& path, const std::u16string& copyPath) {
  ScopedFile pack(io, io.OpenFile(path, true, false, kOpenExisting));
  ScopedFile copy(io, io.OpenFile(copyPath, true, false, kOpenExisting));
  if (pack.get() == 0 || copy.get() == 0) return false;
  Buffer a, b;
  if (!a.SetBufferSize(kChunk) || !b.SetBufferSize(kChunk)) return false;
  for (uint64_t at = 0;;) {
    uint32_t gotCopy = 0, gotPack = 0;
    if (!io.ReadFileAt(copy.get(), at, a.Data(), kChunk, &gotCopy)) return false;
    if (gotCopy == 0) return true;
    if (!io.ReadFileAt(pack.get(), at, b.Data(), gotCopy, &gotPack) || gotPack != gotCopy ||
        std::memcmp(a.Data(), b.Data(), gotCopy) != 0) {
      return false;
    }
    at += gotCopy;
  }
}

}  // namespace

bool VFileSysBase::WriteUpgradeUndo(KAZ_IO& io, IOHandle h, const std::u16string& undoPath,
                                    const std::vector<UndoRange>& ranges, uint64_t packSize,
                                    const uint8_t finishedHeader[kPackHeaderSize]) {
  const IOHandle out = io.OpenFile(undoPath, false, true, kCreateNew);
  if (out == 0) return false;
  uint8_t fixed[kFixedSize] = {};
  std::memcpy(fixed, kUndoMagic, sizeof(kUndoMagic));
  StoreU32(fixed + kCountOffset, static_cast<uint32_t>(ranges.size()));
  StoreU64(fixed + kSizeOffset, packSize);
  std::memcpy(fixed + kFinishedOffset, finishedHeader, kPackHeaderSize);
  // The records go out through one staging buffer, in few large writes.
  std::vector<uint8_t> stage;
  uint32_t crc = 0;
  bool ok = true;
  auto put = [&](const uint8_t* bytes, uint32_t count, bool checked) {
    if (checked) crc = Crc32(bytes, count, crc);
    while (ok && count != 0) {
      const uint32_t n = std::min<uint32_t>(count, kChunk - static_cast<uint32_t>(stage.size()));
      stage.insert(stage.end(), bytes, bytes + n);
      bytes += n;
      count -= n;
      if (stage.size() == kChunk) {
        ok = WriteAll(io, out, stage.data(), kChunk);
        stage.clear();
      }
    }
  };
  Buffer chunk;
  try {
    stage.reserve(kChunk);
    ok = chunk.SetBufferSize(kChunk);
    if (ok) {
      put(fixed, kCountOffset, false);
      put(fixed + kCountOffset, kFixedSize - kCountOffset, true);
    }
    for (const UndoRange& r : ranges) {
      if (!ok) break;
      uint8_t prefix[kRecordPrefix];
      StoreU64(prefix, r.offset);
      StoreU32(prefix + 8, r.length);
      put(prefix, kRecordPrefix, true);
      for (uint32_t done = 0; ok && done < r.length;) {
        const uint32_t n = std::min(kChunk, r.length - done);
        ok = ReadAt(io, h, r.offset + done, chunk.Data(), n);
        if (ok) put(chunk.Data(), n, true);
        done += n;
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    ok = false;
  }
  uint8_t trailer[kTrailerSize];
  StoreU32(trailer, crc);
  put(trailer, kTrailerSize, false);
  ok = ok && (stage.empty() || WriteAll(io, out, stage.data(), static_cast<uint32_t>(stage.size())));
  const uint8_t complete = 1;
  // The records are on the disk before the mark that vouches for them.
  ok = ok && io.FlushFile(out) && WriteAt(io, out, kCompleteOffset, &complete, 1) && io.FlushFile(out);
  const int32_t code = GetLastErrorCode();
  ok = io.CloseFile(out) && ok;
  // The undo file must be found after a crash before the pack may change.
  ok = ok && platform::SyncNativeDirectoryOf(undoPath);
  if (!ok) {
    if (GetLastErrorCode() == Success) SetLastErrorCode(code != Success ? code : FlushFailed);
    const int32_t failed = GetLastErrorCode();
    RemoveFile(undoPath);
    SetLastErrorCode(failed);
  }
  return ok;
}

bool VFileSysBase::UndoUpgrade(KAZ_IO& io, const std::u16string& path, const std::u16string& undoPath) {
  Undo undo;
  if (ReadUndo(io, undoPath, &undo) != UndoState::kComplete) {
    if (GetLastErrorCode() == Success) SetLastErrorCode(ReadFailed);
    return false;
  }
  return RestorePack(io, path, undoPath, undo) && RemoveFile(undoPath) && platform::SyncNativeDirectoryOf(undoPath);
}

bool VFileSysBase::PendingUpgradeHeader(const std::u16string& path, uint8_t v1Header[kPackHeaderSize]) {
  const std::u16string undoPath = path + kUndoSuffix;
  if (!PathExists(undoPath)) return false;
  const int32_t code = GetLastErrorCode();
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  Undo undo;
  const bool pending = ReadUndo(*io, undoPath, &undo) == UndoState::kComplete &&
                       StateOfPack(*io, path, undo) == PackState::kToRestore;
  SetLastErrorCode(code);
  if (pending) std::memcpy(v1Header, undo.original, kPackHeaderSize);
  return pending;
}

bool VFileSysBase::HasUpgradeLeftover(const std::u16string& path) { return PathExists(path + kUndoSuffix); }

bool VFileSysBase::ResolveUpgradeLeftover(const std::u16string& path, bool forUpgrade, const char16_t* caller) {
  const std::u16string undoPath = path + kUndoSuffix;
  if (!PathExists(undoPath)) return true;
  const int32_t code = GetLastErrorCode();
  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  Undo undo;
  const std::u16string line = std::u16string(caller) + u" ";
  auto removeUndo = [&]() {
    if (!RemoveFile(undoPath) || !platform::SyncNativeDirectoryOf(undoPath)) {
      LogError((line + u"删除升级留下的文件%s失败，请手动删除").c_str(), undoPath.c_str());
      if (GetLastErrorCode() == Success) SetLastErrorCode(DeleteFailed);
      return false;
    }
    SetLastErrorCode(code);
    return true;
  };
  const UndoState state = ReadUndo(*io, undoPath, &undo);
  // A copy of the pack's first bytes (as a copy of the whole version-1 pack, made by earlier
  // versions of this library, is while it is made) shows the pack was not changed after it.
  if ((state == UndoState::kForeign || state == UndoState::kLegacyCopy) && PackBeginsWith(*io, path, undoPath)) {
    return removeUndo();
  }
  // Below, a file is kept: it may be the only way back to the version-1 pack. A load goes on
  // without it (after saying so), an upgrade would need its name.
  switch (state) {
    case UndoState::kForeign:
      SetLastErrorCode(code);
      if (!forUpgrade) return true;
      LogError((line + u"文件%s已存在，它不是升级留下的文件：升级需要这个文件名，请移走它").c_str(),
               undoPath.c_str());
      SetLastErrorCode(AlreadyExists);
      return false;
    case UndoState::kIncomplete:
      return removeUndo();
    case UndoState::kDamaged:
      LogError((line + u"升级撤销文件%s无法读取或已损坏，kaz文件%s可能只升级了一半："
                       u"请从其他备份恢复kaz文件，然后删除该文件")
                   .c_str(),
               undoPath.c_str(), path.c_str());
      SetLastErrorCode(forUpgrade ? AlreadyExists : code);
      return !forUpgrade;
    case UndoState::kLegacyCopy:
      LogError((line + u"%s是早先升级留下的1.0格式副本，与kaz文件%s不同：若kaz文件不能加载，"
                       u"请用该副本替换kaz文件，否则删除该副本")
                   .c_str(),
               undoPath.c_str(), path.c_str());
      SetLastErrorCode(forUpgrade ? AlreadyExists : code);
      return !forUpgrade;
    case UndoState::kComplete:
      break;
  }
  const PackState packState = StateOfPack(*io, path, undo);
  if (packState == PackState::kUnrelated) {
    LogError((line + u"升级撤销文件%s与kaz文件%s不符，不能用它恢复：若kaz文件不能加载，请从其他备份恢复它；"
                     u"然后删除该文件")
                 .c_str(),
             undoPath.c_str(), path.c_str());
    SetLastErrorCode(forUpgrade ? AlreadyExists : code);
    return !forUpgrade;
  }
  if (packState == PackState::kToRestore && !RestorePack(*io, path, undoPath, undo)) {
    const int32_t failed = GetLastErrorCode();
    LogError((line + u"用升级撤销文件%s恢复kaz文件%s失败：两个文件都保持原样，下次加载或升级时会再次恢复").c_str(),
             undoPath.c_str(), path.c_str());
    SetLastErrorCode(failed != Success ? failed : WriteFailed);
    return false;
  }
  return removeUndo();
}

}  // namespace kaz
