// File sets, preloading and the output of the access sequence.
#include <map>

#include "api/kaz_helper.h"
#include "api/root_search.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "fs/vfile_sys.h"
#include "io/windows_io.h"

namespace kaz {

namespace {

// Remembers which pack files are opened during a file set and asks the preloader for them when
// that set begins again. BeginLoadFileSet reads the stored list, turns its pack ids and file
// indexes back into paths through the mount table, and queues them. While the set is open,
// RecordAccess adds opened pack files to fileSetSequence_, which EndLoadFileSet writes out. The
// two calls come in pairs with the same id, because currentFileSetId_ holds a single open set.
// PreLoad and OutputSequenceFile need no set.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The name is built from the current directory at the time of the call: set 7 is
// KAZ_FILE_SET_7.bin there. A directory change between BeginLoadFileSet and EndLoadFileSet makes
// them use different files.
bool KAZHelper::FileSetFileName(uint32_t fileSetId, std::u16string* name) {
  std::u16string directory;
  if (!GetCurrentDirectoryPath(&directory)) {
    SetLastErrorCode(NoCurrentDirectory);
    return false;
  }
  *name = JoinPath(directory, FormatWide(1023, u"KAZ_FILE_SET_%u.bin", fileSetId));
  return true;
}

bool KAZHelper::ReadFileSetFile(const std::u16string& name, std::vector<std::u16string>* paths) {
  struct MountedPack {
    const std::u16string* mountPoint;
    VFileSys* pack;
  };
  // Holds pointers into mountTable_, so the caller must keep the root lock until this method
  // returns, as BeginLoadFileSet does.
  std::map<PackUuid, MountedPack> packs;
  for (auto& [id, entry] : mountTable_) {
    VFileSys* pack = PackOf(&entry);
    if (pack == nullptr) continue;
    PackUuid uuid;
    std::copy(pack->Uuid(), pack->Uuid() + uuid.size(), uuid.begin());
    // emplace keeps the first entry for a uuid, so a pack mounted twice yields paths under one
    // mount point.
    packs.emplace(uuid, MountedPack{&entry.mountPoint, pack});
  }

  WindowsIO io;
  const IOHandle h = io.OpenFile(name, true, false, kOpenExisting);
  if (h == 0) {
    SetLastErrorCode(OpenFailed);
    return false;
  }
  const int64_t size = QueryFileSize(io, h);
  Buffer data;
  bool readOk = false;
  if (size >= 0 && size <= UINT32_MAX && data.SetBufferSize(static_cast<uint32_t>(size))) {
    uint32_t read = 0;
    // An empty file counts as read; the length test below rejects it before p is used.
    readOk = size == 0 || (io.ReadFile(h, data.Data(), static_cast<uint32_t>(size), &read) &&
                           read == static_cast<uint32_t>(size));
    if (!readOk) SetLastErrorCode(ReadFailed);
  }
  if (!io.CloseFile(h)) SetLastErrorCode(CloseFailed);
  if (!readOk) return false;

  const uint8_t* p = data.Data();
  const uint64_t total = static_cast<uint64_t>(size);
  if (total < 4 || p[0] != 'D' || p[1] != 'A' || p[2] != 'T' || p[3] != 'A') {
    SetLastErrorCode(FileSetParseFailed);
    return false;
  }
  // Each record is a 16-byte pack uuid, a little-endian 32-bit count and that many 32-bit indexes:
  // a count of 3 takes 20 + 12 = 32 bytes.
  uint64_t at = 4;
  while (at < total) {
    const uint64_t left = total - at;
    // Kept in 64 bits so that 4 * count cannot wrap: 0x40000000 gives 0x100000000 here, but would
    // give 0 in 32 bits and pass the length test.
    const uint64_t count = left >= 20 ? GetU32(p + at + 16) : 0;
    if (left < 20 || left - 20 < 4 * count) {
      LogError(u"解析文件集文件%s失败", name.c_str());
      SetLastErrorCode(FileSetParseFailed);
      return false;
    }
    PackUuid uuid;
    std::copy(p + at, p + at + 16, uuid.begin());
    auto found = packs.find(uuid);
    // Records of packs that are not mounted are skipped without failing the load.
    if (found != packs.end()) {
      for (uint64_t i = 0; i < count; ++i) {
        std::u16string path;
        if (found->second.pack->GetPathByFileIndex(GetU32(p + at + 20 + 4 * i), &path)) {
          paths->push_back(JoinPath(*found->second.mountPoint, path));
        }
      }
    }
    at += 20 + 4 * count;
  }
  return true;
}

bool KAZHelper::BeginLoadFileSet(uint32_t fileSetId) {
  RootHold hold(this);
  if (fileSetId == kNoFileSet) {
    RefuseArgument(u"KAZHelper::BeginLoadFileSet() 无效的参数");
    return false;
  }
  if (currentFileSetId_ != kNoFileSet) {
    LogError(u"上次调用KAZHelper::BeginLoadFileSet()未结束，KAZHelper::BeginLoadFileSet()不能嵌套调用");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  currentFileSetId_ = fileSetId;
  fileSetSequence_.Clear();
  std::u16string name;
  if (!FileSetFileName(fileSetId, &name)) return false;
  // With no stored list there is nothing to preload, but the set is open and its accesses are
  // recorded for EndLoadFileSet.
  if (!PathExists(name)) return true;
  std::vector<std::u16string> paths;
  if (!ReadFileSetFile(name, &paths)) return false;
  for (const std::u16string& path : paths) {
    const uint32_t size = GetFileSizeLocked(path);
    if (size != kInvalidFileSize && size != 0) preloader_.AddRequest(path, size);
  }
  return true;
}

bool KAZHelper::EndLoadFileSet(uint32_t fileSetId) {
  RootHold hold(this);
  if (fileSetId == kNoFileSet) {
    RefuseArgument(u"KAZHelper::EndLoadFileSet() 无效的参数");
    return false;
  }
  if (currentFileSetId_ == kNoFileSet) {
    LogError(u"KAZHelper::EndLoadFileSet()必须与KAZHelper::BeginLoadFileSet()成对使用");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (fileSetId != currentFileSetId_) {
    LogError(u"fileSetID与上次调用KAZHelper::BeginLoadFileSet()的参数不匹配");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  std::u16string name;
  if (!FileSetFileName(fileSetId, &name)) return false;
  WindowsIO io;
  // A failed write leaves the set open with its recorded accesses, so the call can be repeated.
  if (!fileSetSequence_.WriteFile(io, name, false)) return false;
  currentFileSetId_ = kNoFileSet;
  fileSetSequence_.Clear();
  return true;
}

void KAZHelper::PreLoad(const KAZ_WCHAR* path) {
  std::u16string absolute;
  uint32_t size;
  {
    RootHold hold(this);
    if (!ResolveHostPath(path, &absolute)) {
      RefuseArgument(u"KAZHelper::PreLoad() 无效的参数");
      return;
    }
    size = GetFileSizeLocked(absolute);
  }
  if (size != kInvalidFileSize && size != 0) preloader_.AddRequest(absolute, size);
}

bool KAZHelper::OutputSequenceFile(const KAZ_WCHAR* path) {
  RootHold hold(this);
  std::u16string absolute;
  if (!ResolveNativePath(path, &absolute)) {
    RefuseArgument(u"KAZHelper::OutputSequenceFile() 无效的参数");
    return false;
  }
  WindowsIO io;
  return accessSequence_.WriteFile(io, absolute, true);
}

}  // namespace kaz
