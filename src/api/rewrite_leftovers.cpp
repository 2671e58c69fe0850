#include "api/rewrite_leftovers.h"

#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/pack_format.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace kaz {

namespace {

// Reads the header of the file at `path`; false when it cannot be read or is not a version-2
// header. `fileSize` gets the file's size.
bool ReadHeaderOf(const std::u16string& path, PackHeader* header, uint64_t* fileSize) {
  platform::NativeStatus st;
  if (!platform::GetNativeStatus(path, &st) || st.isDirectory || st.size < kPackHeaderSize) return false;
  const platform::NativeFile f = platform::OpenNativeFile(path, true, false, platform::kNativeOpenExisting);
  if (f == platform::kNoNativeFile) return false;
  uint8_t bytes[kPackHeaderSize];
  uint32_t got = 0;
  const bool read = platform::ReadNativeFile(f, bytes, kPackHeaderSize, &got) && got == kPackHeaderSize;
  platform::CloseNativeFile(f);
  if (!read) return false;
  DecodePackHeader(bytes, header);
  *fileSize = st.size;
  return CheckPackHeaderIdentity(*header) == Success;
}

bool IsFile(const std::u16string& path) {
  platform::NativeStatus st;
  return platform::GetNativeStatus(path, &st) && !st.isDirectory;
}

// The previous pack, renamed whole: any readable version-2 header will do (a pack left marked
// is repaired from its backup when it is loaded, as it would have been under its own name).
bool IsPackFile(const std::u16string& path) {
  PackHeader header;
  uint64_t size = 0;
  return ReadHeaderOf(path, &header, &size);
}

}  // namespace

RewriteFileOps RewriteFileOps::Native() {
  RewriteFileOps ops;
  ops.replace = [](const std::u16string& from, const std::u16string& to) {
    return platform::ReplaceNativeFile(from, to);
  };
  ops.rename = [](const std::u16string& from, const std::u16string& to) {
    if (!platform::RenameNativeFile(from, to)) return false;
    platform::SyncNativeDirectoryOf(to);  // the name is in place either way
    return true;
  };
  ops.remove = [](const std::u16string& path) {
    return !platform::NativePathExists(path) || platform::RemoveNativeFile(path);
  };
  return ops;
}

std::u16string NewPackPathOf(const std::u16string& pack) { return pack + u".new"; }
std::u16string OldPackPathOf(const std::u16string& pack) { return pack + u".old"; }

bool IsCompletePackFile(const std::u16string& path) {
  PackHeader h;
  uint64_t size = 0;
  if (!ReadHeaderOf(path, &h, &size)) return false;
  // The tables are written last, behind the data, and the dirty byte is cleared after them.
  return h.dirty == 0 && h.unitSize >= 512 && h.dataStart >= kPackHeaderSize && h.fdtSize >= kFdtRecordSize &&
         h.fdtOffset >= h.dataStart && h.nameTableOffset == h.fdtOffset + h.fdtSize && h.nameTableSize > 0 &&
         h.nameTableOffset <= size && h.nameTableSize <= size - h.nameTableOffset;
}

bool RestoreMissingPack(const std::u16string& pack, const char16_t* caller, const RewriteFileOps& ops) {
  if (pack.empty() || platform::NativePathExists(pack)) return true;
  const std::u16string fresh = NewPackPathOf(pack);
  const std::u16string aside = OldPackPathOf(pack);
  const bool freshThere = IsFile(fresh);
  const bool asideThere = IsFile(aside);
  if (!freshThere && !asideThere) return false;
  const int32_t saved = GetLastErrorCode();
  const std::u16string* source = nullptr;
  if (freshThere && IsCompletePackFile(fresh)) {
    source = &fresh;
  } else if (asideThere && IsPackFile(aside)) {
    source = &aside;
  }
  if (source == nullptr) {
    if (freshThere) {
      LogError(u"%s kaz包%s不存在；%s是未完成的改写，不是完整的kaz包：请从副本恢复%s，然后删除%s", caller,
               pack.c_str(), fresh.c_str(), pack.c_str(), fresh.c_str());
    }
    if (asideThere) {
      LogError(u"%s kaz包%s不存在；%s不是kaz包：请从副本恢复%s", caller, pack.c_str(), aside.c_str(), pack.c_str());
    }
    SetLastErrorCode(saved);
    return false;
  }
  if (!ops.rename(*source, pack)) {
    LogError(u"%s kaz包%s不存在，用改写留下的%s恢复失败：请把%s改名为%s", caller, pack.c_str(), source->c_str(),
             source->c_str(), pack.c_str());
    SetLastErrorCode(saved);
    return false;
  }
  LogError(u"%s kaz包%s不存在，已用改写留下的%s恢复", caller, pack.c_str(), source->c_str());
  SetLastErrorCode(saved);
  return true;
}

bool ClearRewriteLeftovers(const std::u16string& pack, const RewriteFileOps& ops) {
  RestoreMissingPack(pack, u"SequenceKAZ()", ops);
  if (!IsFile(pack)) return false;
  const int32_t saved = GetLastErrorCode();
  bool ok = true;
  const std::u16string fresh = NewPackPathOf(pack);
  // A ".new" that a live rewrite holds is not a leftover: that rewrite owns it.
  platform::FileLock live;
  if (platform::NativePathExists(fresh) && live.TryLock(fresh) == platform::FileLockResult::kHeld) {
    LogError(u"SequenceKAZ() kaz包：%s，正被另一个KAZ对象或进程改写（%s）", pack.c_str(), fresh.c_str());
    SetLastErrorCode(MountConflict);
    return false;
  }
  // The probe's own handle would keep a removed name pending on Windows: it goes first.
  live.Unlock();
  if (platform::NativePathExists(fresh) && !ops.remove(fresh)) {
    LogError(u"SequenceKAZ() kaz包：%s，删除未完成的改写%s失败：请删除该文件后重试", pack.c_str(), fresh.c_str());
    ok = false;
  }
  // The new pack's backup goes with it, unless the name is also the backup of the pack and the
  // pack is marked, since its repair needs that file.
  const std::u16string freshBackup = BackupPathOf(fresh);
  PackHeader h;
  uint64_t size = 0;
  const bool packMarked = ReadHeaderOf(pack, &h, &size) && h.dirty != 0;
  if (ok && IsFile(freshBackup) && (freshBackup != BackupPathOf(pack) || !packMarked)) ops.remove(freshBackup);
  // The backup a session of the new pack writes now has a name of its own.
  if (ok && IsFile(SessionBackupPathOf(fresh))) ops.remove(SessionBackupPathOf(fresh));
  const std::u16string aside = OldPackPathOf(pack);
  if (IsFile(aside) && !ops.remove(aside)) {
    LogError(u"SequenceKAZ() kaz包：%s，删除旧副本%s失败：该文件已不再需要，可以删除", pack.c_str(), aside.c_str());
  }
  SetLastErrorCode(saved);
  return ok;
}

}  // namespace kaz
