// WinFileSys: a replacement of a native file written whole beside it, then put in its place.
#include "foundation/error.h"
#include "foundation/path.h"
#include "fs/win_file_sys.h"
#include "platform/uuid.h"

namespace kaz {

namespace {

constexpr char16_t kSpareEnd[] = u".kaztmp";
constexpr size_t kSpareEndUnits = sizeof(kSpareEnd) / sizeof(kSpareEnd[0]) - 1;
constexpr size_t kSpareIdUnits = 8;

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

// Whether `entry` is shaped like a spare: "<some name>.<8 hex digits>.kaztmp".
bool LooksLikeSpare(const std::u16string& entry) {
  const size_t tail = 1 + kSpareIdUnits + kSpareEndUnits;
  if (entry.size() <= tail || entry[entry.size() - tail] != u'.' ||
      entry.compare(entry.size() - kSpareEndUnits, kSpareEndUnits, kSpareEnd) != 0) {
    return false;
  }
  for (size_t i = entry.size() - tail + 1; i < entry.size() - kSpareEndUnits; ++i) {
    if (!IsHexDigit(entry[i])) return false;
  }
  return true;
}

// Whether the spare-shaped `entry` is a spare of the file named `name`.
bool IsSpareOf(const std::u16string& entry, const std::u16string& name) {
  return entry.size() == name.size() + 1 + kSpareIdUnits + kSpareEndUnits && entry.compare(0, name.size(), name) == 0;
}

}  // namespace

void WinFileSys::RemoveStaleSpares(const std::u16string& full) {
  const int32_t code = GetLastErrorCode();
  const std::u16string directory = ParentPath(full);
  const std::u16string name = FileNamePart(full);
  auto found = spareCandidates_.find(directory);
  if (found == spareCandidates_.end()) {
    std::vector<std::u16string> candidates;
    platform::DirectoryReader reader;
    if (reader.Open(JoinPath(directory, u"*.*"))) {
      platform::DirectoryEntry entry;
      while (reader.Next(&entry)) {
        if (LooksLikeSpare(entry.name)) candidates.push_back(entry.name);
      }
    }
    found = spareCandidates_.emplace(directory, std::move(candidates)).first;
  }
  std::vector<std::u16string>& candidates = found->second;
  for (size_t i = 0; i < candidates.size();) {
    if (!IsSpareOf(candidates[i], name)) {
      ++i;
      continue;
    }
    // A writer holds its spare's lock until the replace; one nobody holds was left by a writer
    // that died. Without locks on this file system none can be told from the other: kept.
    const std::u16string spare = JoinPath(directory, candidates[i]);
    platform::FileLock lock;
    if (lock.TryLock(spare) == platform::FileLockResult::kAcquired) platform::RemoveNativeFile(spare);
    candidates[i] = std::move(candidates.back());
    candidates.pop_back();
  }
  SetLastErrorCode(code);
}

bool WinFileSys::CreateSpare(const std::u16string& path, std::u16string* spare) {
  std::u16string full;
  if (!FullPath(path, &full) || full == rootPath_) {
    SetLastErrorCode(CreateFailed);
    return false;
  }
  RemoveStaleSpares(full);
  static const char16_t kHex[] = u"0123456789abcdef";
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t id[16];
    if (!platform::CreateUuid(id)) break;
    std::u16string suffix = u".";
    for (size_t i = 0; i < kSpareIdUnits / 2; ++i) {
      suffix += kHex[id[i] >> 4];
      suffix += kHex[id[i] & 15];
    }
    suffix += kSpareEnd;
    const IOHandle native = io_.OpenFile(full + suffix, false, true, kCreateNew);
    if (native == 0) continue;
    io_.CloseFile(native);
    // Held until the replace, so that another writer's clean-up leaves it alone. One that such a
    // clean-up took between the creation and the lock (held by it, or removed) is left to it,
    // and another name is tried.
    const platform::FileLockResult locked = spareLock_.TryLock(full + suffix);
    if (locked == platform::FileLockResult::kHeld ||
        (locked == platform::FileLockResult::kUnavailable && !platform::NativePathExists(full + suffix))) {
      continue;
    }
    *spare = path + suffix;
    return true;
  }
  SetLastErrorCode(CreateFailed);
  return false;
}

bool WinFileSys::ReplaceWithSpare(const std::u16string& spare, const std::u16string& path) {
  std::u16string from;
  std::u16string to;
  if (!FullPath(spare, &from) || !FullPath(path, &to)) return false;
  // The lock's handle shares deleting, so the spare may move while it is held.
  const bool replaced = platform::ReplaceNativeFile(from, to);
  spareLock_.Unlock();
  if (!replaced) SetLastErrorCode(DeleteFailed);
  return replaced;
}

void WinFileSys::DropSpare(const std::u16string& spare) {
  std::u16string full;
  if (FullPath(spare, &full)) platform::RemoveNativeFile(full);
  spareLock_.Unlock();
}

}  // namespace kaz
