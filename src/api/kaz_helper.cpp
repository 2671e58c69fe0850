// Construction, lifecycle and settings of the root object.
#include "api/kaz_helper.h"

#include "foundation/host_text.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "api/usage_line.h"
#include "platform/file.h"

namespace kaz {

bool HostString(const KAZ_WCHAR* text, size_t maxUnits, std::u16string* out) {
  if (text == nullptr) return false;
  size_t n = 0;
  while (text[n] != 0) {
    // The count is tested before the next unit is read, so text[maxUnits] is the last one looked
    // at: exactly maxUnits units pass, one more is refused. `out` is left as it was on failure.
    if (++n > maxUnits) return false;
  }
  *out = FromHostText(text, n);
  return true;
}

std::u16string RootRelativePath(const KAZ_WCHAR* path) {
  std::u16string text;
  if (!HostString(path, kMaxPathUnits, &text)) return std::u16string();
  std::u16string normalized = NormalizePath(text);
  // Only a path with something in it gets the backslash: `a` becomes `\a`, while an empty result
  // stays empty, which is how callers recognise a refused path.
  if (!normalized.empty() && normalized[0] != u'\\') normalized.insert(normalized.begin(), u'\\');
  return normalized;
}

// The code is set after the line is logged, so nothing the logging does can replace it.
void RefuseArgument(const char16_t* line) {
  LogError(line);
  SetLastErrorCode(InvalidArgument);
}

KAZHelper::KAZHelper() {
  std::u16string current;
  if (GetCurrentDirectoryPath(&current)) {
    workDirectory_ = NormalizeNativePath(current);
  }
  // Catches both a failed query and a directory that normalises to nothing.
  if (workDirectory_.empty()) {
    LogError(u"KAZHelper::KAZHelper() 获取当前工作目录失败，将工作目录设为默认值%s",
             platform::DefaultWorkDirectory());
    workDirectory_ = platform::DefaultWorkDirectory();
  }
}

// Uninit stops the worker without the root lock, so the flag is read under a hold that ends before
// the call. After Uninit the tables are already empty; the rest serves a root that was never
// initialised. There the handles go first, so that no read can begin, then reads in flight are
// waited for, and only then are the file systems destroyed.
KAZHelper::~KAZHelper() {
  bool initialized;
  {
    RootHold hold(this);
    initialized = initialized_;
  }
  if (initialized) Uninit();
  preloader_.Stop();
  RootHold hold(this);
  {
    TableLock::Exclusive table(handleTableLock_);
    openFiles_.clear();
    preloadHandles_.clear();
  }
  for (auto& [id, entry] : mountTable_) WaitForReads(&entry);
  openFinds_.clear();
  TableLock::Exclusive table(handleTableLock_);
  mountTable_.clear();
}

bool KAZHelper::Init(uint32_t cacheLimit) {
  RootHold hold(this);
  if (initialized_) {
    LogError(u"KAZHelper::Init() KAZHelper已经初始化");
    SetLastErrorCode(AlreadyInitialized);
    return false;
  }
  if (cacheLimit != fileDataCache_.ByteLimit()) fileDataCache_.SetLimit(cacheLimit);
  // A failed start leaves initialized_ false, so Init can be called again, but the new cache limit
  // stays.
  if (!preloader_.Start(this)) {
    LogError(u"KAZHelper::Init() FileLoader初始化失败");
    SetLastErrorCode(LoaderInitFailed);
    return false;
  }
  initialized_ = true;
  return true;
}

bool KAZHelper::Uninit() {
  {
    RootHold hold(this);
    if (!initialized_) {
      LogError(u"KAZHelper::Uninit() KAZHelper未初始化");
      SetLastErrorCode(NotInitialized);
      return false;
    }
    // Cleared before the lock is let go, so a second Uninit arriving during the stop is refused
    // instead of tearing down twice.
    initialized_ = false;
  }
  bool result = true;
  // The worker takes the root lock for its own reads, so it is stopped without holding it.
  if (!preloader_.Stop()) {
    LogError(u"KAZHelper::Uninit() FileLoader反初始化失败");
    SetLastErrorCode(LoaderUninitFailed);
    // The teardown goes on after a failed stop; only the result tells of it.
    result = false;
  }
  RootHold hold(this);
  // Sent before UnmountAll, which clears the cache and resets the statistics.
  SendStatisticsLine(readStatistics_, fileDataCache_);
  if (!UnmountAll()) result = false;
  return result;
}

bool KAZHelper::IsInitialized() {
  RootHold hold(this);
  return initialized_;
}

void KAZHelper::SetCacheLimit(uint32_t cacheLimit) {
  RootHold hold(this);
  if (cacheLimit != fileDataCache_.ByteLimit()) fileDataCache_.SetLimit(cacheLimit);
}

bool KAZHelper::SetWorkDirectory(const KAZ_WCHAR* path) {
  RootHold hold(this);
  std::u16string text;
  std::u16string normalized;
  // A path too long to normalise normalises to the empty string and is refused the same way.
  if (HostString(path, kMaxPathUnits, &text)) normalized = NormalizeNativePath(text);
  // A null path also leaves `normalized` empty. A refusal keeps the earlier work directory.
  if (normalized.empty() || IsRelativePath(normalized)) {
    RefuseArgument(u"KAZHelper::SetWorkDirectory() 无效的参数");
    return false;
  }
  workDirectory_ = normalized;
  return true;
}

void KAZHelper::SetPacksFirst(bool packsFirst) {
  RootHold hold(this);
  packsFirst_ = packsFirst;
}

int32_t KAZHelper::GetLastError() { return GetLastErrorCode(); }

bool KAZHelper::UnmountAll() {
  // With every handle out of the table no read can begin (none finds its handle), so waiting
  // once for those in flight on each file system is enough; no pin is held across the rest.
  std::vector<OpenHandle> handles;
  {
    TableLock::Exclusive table(handleTableLock_);
    // The swap keeps each entry at its index, so the index still serves as the handle to close
    // below.
    handles.swap(openFiles_);
    preloadHandles_.clear();
  }
  for (auto& [id, entry] : mountTable_) WaitForReads(&entry);
  bool result = true;
  for (uint32_t handle = 0; handle < handles.size(); ++handle) {
    IFileSys* fs = handles[handle].fileSystem;
    if (fs != nullptr && !fs->CloseFile(handle)) result = false;
  }
  // Handles and enumerations refer to file systems by plain pointer, so they are closed before the
  // loop below destroys those objects.
  for (auto& [iterator, fs] : openFinds_) {
    if (!fs->FindClose(iterator)) result = false;
  }
  openFinds_.clear();
  for (auto& [id, entry] : mountTable_) {
    if (entry.fileSystem->IsLoaded() && !entry.fileSystem->Unload()) result = false;
    entry.fileSystem.reset();
  }
  {
    TableLock::Exclusive table(handleTableLock_);
    mountTable_.clear();
  }

  packsFirst_ = true;
  // This is the platform default, not the process's current directory that the constructor
  // prefers.
  workDirectory_ = platform::DefaultWorkDirectory();
  accessSequence_.Clear();
  fileSetSequence_.Clear();
  currentFileSetId_ = kNoFileSet;
  fileDataCache_.Clear();
  readStatistics_.Reset();
  return result;
}

bool KAZHelper::ResolveHostPath(const KAZ_WCHAR* path, std::u16string* absolute) const {
  if (path == nullptr) return false;
  size_t n = 0;
  while (n <= kMaxHostPath && path[n] != 0) ++n;
  // A path of 512 units stops at n = 512 and passes; a longer one stops at 513 and is refused.
  if (n > kMaxHostPath) return false;
  if (IsAbsolutePathForm(path, n)) {
    // The common case of a host that names its files in full: taken as it is, without the
    // copies that normalising makes.
    absolute->assign(path, path + n);
    return true;
  }
  std::u16string text;
  if (!HostString(path, kMaxHostPath, &text)) return false;
  *absolute = MakeAbsolutePath(text, workDirectory_);
  return !absolute->empty();
}

bool KAZHelper::ResolveNativePath(const KAZ_WCHAR* path, std::u16string* absolute) const {
  std::u16string text;
  if (!HostString(path, kMaxHostPath, &text)) return false;
  *absolute = MakeAbsoluteNativePath(text, workDirectory_);
  return !absolute->empty();
}

uint32_t KAZHelper::OpenForPreload(const std::u16string& path) {
  RootHold hold(this);
  // Opened with recording off, so the worker's own opens stay out of the access sequences. The
  // root lock is held until the handle is in preloadHandles_, so no other thread can close it in
  // between.
  const uint32_t handle = OpenFileInternal(path, false);
  if (handle != 0) {
    TableLock::Exclusive table(handleTableLock_);
    preloadHandles_.insert(handle);
  }
  return handle;
}

int32_t KAZHelper::SeekForPreload(uint32_t handle, int32_t offset) {
  return PinnedSeek(handle, offset, kFromStart, true);
}

bool KAZHelper::ReadForPreload(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) {
  // The worker is the reader here, so it does not pause itself.
  return PinnedRead(handle, dest, count, bytesRead, false,
                    u"KAZHelper::ReadFileForPreLoad() 无效的参数", false, true);
}

bool KAZHelper::CloseForPreload(uint32_t handle) {
  RootHold hold(this);
  // The root lock orders every change of the set, so this lookup needs no table lock. Holding it
  // through CloseFile keeps the handle from being closed and handed out again after the check.
  if (preloadHandles_.count(handle) == 0) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  return CloseFile(handle);
}

}  // namespace kaz
