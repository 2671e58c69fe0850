// VFileSysBase::Create: a new, empty pack file.
#include <cstring>

#include "filters/md5.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "pack/io_util.h"
#include "pack/vfile_sys_base.h"
#include "platform/file_lock.h"
#include "platform/uuid.h"

namespace kaz {

bool VFileSysBase::Create(const std::u16string& path, const PackCreateParams& params) {
  const uint64_t dataStart = static_cast<uint64_t>(params.dataStartLow) |
                             (static_cast<uint64_t>(params.dataStartHigh) << 32);
  if (path.empty() || IsRelativePath(path) || params.unitSize == 0 || params.unitSize % 512 != 0 ||
      dataStart < kPackHeaderSize || params.packType > 2 || params.keyLength == 0 || params.keyLength > 32 ||
      HasArchiveMember(path)) {
    LogError(u"VFileSysBase::Create() 参数错误");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (PathExists(path)) {
    platform::FileLock probe;
    if (probe.TryLock(path) == platform::FileLockResult::kHeld) {
      LogError(u"VFileSysBase::Create() 创建KAZ包失败。%s正被另一个KAZ对象或进程以写模式打开", path.c_str());
      SetLastErrorCode(MountConflict);
      return false;
    }
    LogError(u"VFileSysBase::Create() 创建KAZ包失败。%s已存在", path.c_str());
    SetLastErrorCode(AlreadyExists);
    return false;
  }
  const std::u16string parent = ParentPath(path);
  if (parent.empty()) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (!EnsureDirectory(parent)) {
    LogError(u"VFileSysBase::Create() 创建KAZ包失败。%s父目录创建失败", parent.c_str());
    SetLastErrorCode(CreateFailed);
    return false;
  }

  PackHeader header;
  InitNewPackHeader(&header, params.unitSize, dataStart, params.packType);
  if (!ComputeMd5(params.keyText, params.keyLength, header.keyDigest)) {
    SetLastErrorCode(KeySetupFailed);
    return false;
  }
  if (!platform::CreateUuid(header.uuid)) {
    LogError(u"VFileSysBase::Create() 创建KAZ包失败。创建UUID失败");
    SetLastErrorCode(UuidFailed);
    return false;
  }

  std::unique_ptr<KAZ_IO> io = NewNativeIO();
  const IOHandle h = io->OpenFile(path, false, true, kCreateNew);
  if (h == 0) {
    LogError(u"VFileSysBase::Create() 创建%s文件失败", path.c_str());
    return false;
  }
  uint8_t bytes[kPackHeaderSize];
  EncodePackHeader(header, bytes);
  const bool ok = WriteAll(*io, h, bytes, kPackHeaderSize);
  io->CloseFile(h);
  if (!ok) {
    // A file shorter than a header is no pack; leaving it would only block the next Create.
    const int32_t code = GetLastErrorCode();
    RemoveFile(path);
    SetLastErrorCode(code);
  }
  return ok;
}

}  // namespace kaz
