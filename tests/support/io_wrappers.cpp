// Fault-injecting and crash-simulating KAZ_IO wrappers.
#include "support/io_wrappers.h"

#include "foundation/error.h"
#include "platform/file.h"

namespace kaz::support {

bool FaultInjectingIO::Fails() {
  const uint32_t n = ++plan_->calls;
  const bool fail = plan_->failAt != 0 && (n == plan_->failAt || (plan_->sticky && n > plan_->failAt));
  if (fail) ++plan_->failed;
  return fail;
}

bool FaultInjectingIO::WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) {
  if (Fails()) {
    if (bytesWritten != nullptr) *bytesWritten = 0;
    SetLastErrorCode(WriteFailed);
    return false;
  }
  return IOWrapper::WriteFile(h, src, count, bytesWritten);
}

bool FaultInjectingIO::FlushFile(IOHandle h) {
  if (Fails()) {
    SetLastErrorCode(FlushFailed);
    return false;
  }
  return IOWrapper::FlushFile(h);
}

bool FaultInjectingIO::TruncateFile(IOHandle h) {
  if (Fails()) {
    SetLastErrorCode(TruncateFailed);
    return false;
  }
  return IOWrapper::TruncateFile(h);
}

bool OutOfSpaceIO::WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) {
  const uint64_t room = plan_->budget > plan_->written ? plan_->budget - plan_->written : 0;
  if (count <= room) {
    uint32_t done = 0;
    const bool ok = IOWrapper::WriteFile(h, src, count, &done);
    plan_->written += done;
    if (bytesWritten != nullptr) *bytesWritten = done;
    return ok;
  }
  uint32_t done = 0;
  if (room != 0) IOWrapper::WriteFile(h, src, static_cast<uint32_t>(room), &done);
  plan_->written += done;
  ++plan_->refused;
  if (bytesWritten != nullptr) *bytesWritten = done;
  SetLastErrorCode(WriteFailed);
  return false;
}

IOHandle CrashSimulatingIO::OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) {
  if (disposition != kCreateNew && disposition != kCreateAlways) {
    return IOWrapper::OpenFile(path, read, write, disposition);
  }
  if (plan_->Allow()) return IOWrapper::OpenFile(path, read, write, disposition);
  if (platform::NativePathExists(path)) {
    if (disposition == kCreateNew) return IOWrapper::OpenFile(path, read, write, disposition);  // fails
    return IOWrapper::OpenFile(path, true, write, kOpenExisting);
  }
  const IOHandle h = nextPhantom_++;
  phantoms_[h] = 0;
  return h;
}

bool CrashSimulatingIO::ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) {
  if (IsPhantom(h)) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return true;
  }
  return IOWrapper::ReadFile(h, dest, count, bytesRead);
}

bool CrashSimulatingIO::ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) {
  if (IsPhantom(h)) {
    if (bytesRead != nullptr) *bytesRead = 0;
    return true;
  }
  return IOWrapper::ReadFileAt(h, offset, dest, count, bytesRead);
}

bool CrashSimulatingIO::WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) {
  if (IsPhantom(h) || !plan_->Allow()) {
    if (IsPhantom(h)) phantoms_[h] += count;
    if (bytesWritten != nullptr) *bytesWritten = count;
    return true;
  }
  return IOWrapper::WriteFile(h, src, count, bytesWritten);
}

int64_t CrashSimulatingIO::SeekFile(IOHandle h, int64_t distance, uint32_t method) {
  if (IsPhantom(h)) {
    int64_t& position = phantoms_[h];
    const int64_t target = method == kSeekCurrent ? position + distance : distance;
    if (target < 0) return -1;
    position = target;
    return position;
  }
  return IOWrapper::SeekFile(h, distance, method);
}

bool CrashSimulatingIO::CloseFile(IOHandle h) {
  if (IsPhantom(h)) return phantoms_.erase(h) == 1;
  return IOWrapper::CloseFile(h);
}

bool CrashSimulatingIO::FlushFile(IOHandle h) {
  if (IsPhantom(h) || plan_->Crashed()) return true;
  return IOWrapper::FlushFile(h);
}

bool CrashSimulatingIO::TruncateFile(IOHandle h) {
  if (IsPhantom(h) || !plan_->Allow()) return true;
  return IOWrapper::TruncateFile(h);
}

bool CrashSimulatingIO::SetAttributes(const std::u16string& path, uint32_t attributes) {
  if (!plan_->Allow()) return true;
  return IOWrapper::SetAttributes(path, attributes);
}

bool RemoveFileUnlessCrashed(CrashPlan& plan, const std::u16string& path) {
  if (!platform::NativePathExists(path)) return true;
  if (!plan.Allow()) return true;
  return platform::RemoveNativeFile(path);
}

}  // namespace kaz::support
