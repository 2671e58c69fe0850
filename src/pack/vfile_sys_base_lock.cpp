// VFileSysBase: the lock that keeps a pack for one writing engine at a time.
#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

bool VFileSysBase::LockPack(const std::u16string& path, const char16_t* operation) {
  if (packLock_.TryLock(path) != platform::FileLockResult::kHeld) return true;
  LogError(u"%s KAZ包%s正被另一个KAZ对象或进程以写模式打开", operation, path.c_str());
  SetLastErrorCode(MountConflict);
  return false;
}

}  // namespace kaz
