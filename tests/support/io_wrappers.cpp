// Fault-injecting and crash-simulating KAZ_IO wrappers.
#include "support/io_wrappers.h"

#include <algorithm>

#include "foundation/error.h"
#include "platform/file.h"

namespace kaz::support {

// Counts before deciding, so calls that succeed have a number too. With failAt 3, calls 1 and 2
// pass and 3 fails; call 4 passes again unless sticky is set.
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

bool FailingReadIO::Fails() {
  if (++plan_->reads < plan_->failAt || plan_->failAt == 0) return false;
  SetLastErrorCode(ReadFailed);
  return true;
}

bool FailingReadIO::ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) {
  return !Fails() && IOWrapper::ReadFile(h, dest, count, bytesRead);
}

bool FailingReadIO::ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) {
  return !Fails() && IOWrapper::ReadFileAt(h, offset, dest, count, bytesRead);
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
  // Other dispositions change nothing on disk, so they are not counted and still work after the
  // crash.
  if (disposition != kCreateNew && disposition != kCreateAlways) {
    return IOWrapper::OpenFile(path, read, write, disposition);
  }
  if (plan_->Allow()) return IOWrapper::OpenFile(path, read, write, disposition);
  if (platform::NativePathExists(path)) {
    // Creating a new file over an existing one fails in the target anyway, so the caller gets the
    // genuine error.
    if (disposition == kCreateNew) return IOWrapper::OpenFile(path, read, write, disposition);  // fails
    // Keeps the contents that kCreateAlways would have truncated.
    return IOWrapper::OpenFile(path, true, write, kOpenExisting);
  }
  // Phantom numbers are not reused. IsPhantom relies on real handles staying below kFirstPhantom.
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
  // The phantom test comes first, so writes to phantoms do not count as changes. A dropped write
  // on a real handle does not move its file position.
  if (IsPhantom(h) || !plan_->Allow()) {
    if (IsPhantom(h)) phantoms_[h] += count;
    if (bytesWritten != nullptr) *bytesWritten = count;
    return true;
  }
  return IOWrapper::WriteFile(h, src, count, bytesWritten);
}

// A phantom has only a position. After a write of 100 bytes, seeking -40 from the current place
// gives 60; seeking -200 gives -1 and leaves the position at 100.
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
  // A second close of the same phantom finds nothing to erase and fails.
  if (IsPhantom(h)) return phantoms_.erase(h) == 1;
  return IOWrapper::CloseFile(h);
}

bool CrashSimulatingIO::FlushFile(IOHandle h) {
  // Asks Crashed() instead of Allow(), because a flush is not a counted change.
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

PowerCutIO::PowerCutIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<PowerCutPlan> plan)
    : IOWrapper(std::make_unique<CrashSimulatingIO>(std::move(target), plan->crash)), plan_(std::move(plan)) {}

IOHandle PowerCutIO::OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) {
  if (!plan_->crash->Crashed() && disposition == kCreateAlways && platform::NativePathExists(path)) {
    // Emptying a file is a change like a truncation.
    const IOHandle probe = target().OpenFile(path, true, false, kOpenExisting);
    if (probe != 0) {
      target().SeekFile(probe, 0, kSeekBegin);
      paths_[probe] = path;
      Note(probe, 0, true);
      paths_.erase(probe);
      target().CloseFile(probe);
    }
  }
  const IOHandle h = IOWrapper::OpenFile(path, read, write, disposition);
  if (h != 0) paths_[h] = path;
  return h;
}

void PowerCutIO::Note(IOHandle h, uint64_t end, bool truncation) {
  auto found = paths_.find(h);
  if (found == paths_.end() || plan_->crash->Crashed()) return;
  const int64_t at = target().SeekFile(h, 0, kSeekCurrent);
  const IOHandle reader = target().OpenFile(found->second, true, false, kOpenExisting);
  if (at < 0 || reader == 0) return;
  PowerCutPlan::Change change{static_cast<uint64_t>(at), truncation ? static_cast<uint64_t>(at) : end, 0, {}};
  const int64_t size = QueryFileSize(target(), reader);
  change.sizeBefore = size < 0 ? 0 : static_cast<uint64_t>(size);
  const uint64_t oldEnd = truncation ? change.sizeBefore : std::min(end, change.sizeBefore);
  if (oldEnd > change.offset) {
    change.old.resize(static_cast<size_t>(oldEnd - change.offset));
    uint32_t got = 0;
    target().ReadFileAt(reader, change.offset, change.old.data(), static_cast<uint32_t>(change.old.size()), &got);
    change.old.resize(got);
  }
  target().CloseFile(reader);
  plan_->unflushed[found->second].push_back(std::move(change));
}

bool PowerCutIO::WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) {
  const int64_t at = target().SeekFile(h, 0, kSeekCurrent);
  if (at >= 0) Note(h, static_cast<uint64_t>(at) + count, false);
  return IOWrapper::WriteFile(h, src, count, bytesWritten);
}

bool PowerCutIO::TruncateFile(IOHandle h) {
  Note(h, 0, true);
  return IOWrapper::TruncateFile(h);
}

bool PowerCutIO::CloseFile(IOHandle h) {
  paths_.erase(h);
  return IOWrapper::CloseFile(h);
}

bool PowerCutIO::FlushFile(IOHandle h) {
  if (plan_->crash->Crashed()) return true;
  if (++plan_->flushes == plan_->cutAt) {
    LoseUnflushed();
    plan_->crash->survive = plan_->crash->changes;  // nothing more reaches the disk
    return true;
  }
  auto found = paths_.find(h);
  if (found != paths_.end()) plan_->unflushed.erase(found->second);
  return IOWrapper::FlushFile(h);
}

void PowerCutIO::LoseUnflushed() {
  const uint64_t kept = plan_->keepFirstPage ? 4096 : 0;
  for (auto& [path, changes] : plan_->unflushed) {
    const IOHandle h = target().OpenFile(path, true, true, kOpenExisting);
    if (h == 0) continue;
    // Newest first, so that each change finds the file as it left it.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      const uint64_t from = std::max(it->offset, kept);
      if (from < it->offset + it->old.size()) {
        uint32_t written = 0;
        target().SeekFile(h, static_cast<int64_t>(from), kSeekBegin);
        target().WriteFile(h, it->old.data() + (from - it->offset), static_cast<uint32_t>(it->offset + it->old.size() - from),
                           &written);
      }
      // A file the change made longer is as long as before (but keeps its first page).
      if (it->sizeBefore < it->end) {
        target().SeekFile(h, static_cast<int64_t>(std::max(it->sizeBefore, std::min(it->end, kept))), kSeekBegin);
        target().TruncateFile(h);
      }
    }
    target().CloseFile(h);
  }
  plan_->unflushed.clear();
}

bool RemoveFileUnlessCrashed(CrashPlan& plan, const std::u16string& path) {
  // Removing a missing file changes nothing, so it does not use up a change.
  if (!platform::NativePathExists(path)) return true;
  if (!plan.Allow()) return true;
  return platform::RemoveNativeFile(path);
}

}  // namespace kaz::support
