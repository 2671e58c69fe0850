// The root object: joins mounted packs and native directories into one namespace and serves
// the host interface of include/kaz.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_data_cache.h"
#include "cache/file_loader.h"
#include "cache/file_sequence.h"
#include "cache/preload_host.h"
#include "fs/id_allocator.h"
#include "fs/ifile_sys.h"
#include "fs/read_statistics.h"
#include "kaz.h"
#include "platform/thread.h"

namespace kaz {

class VFileSys;

// One mounted root.
struct MountEntry {
  std::u16string sourcePath;  // absolute, normalised; a pack in a ZIP archive keeps ":member"
  std::u16string mountPoint;  // absolute, normalised
  bool readOnly = false;
  std::unique_ptr<IFileSys> fileSystem;
};

// Owns the mount table and the file systems in it, the tables of open handles and
// enumerations, the file data cache, the identifier allocators, the recorders, the read
// statistics and the preload worker. Every interface operation but GetLastError holds rootLock_
// for its work (Uninit and UpgradeToV2 release it where they wait or work on their own objects).
class KAZHelper final : public KAZ, public IPreloadHost {
 public:
  static constexpr uint32_t kDefaultCacheLimit = 52428800;
  static constexpr uint32_t kNoFileSet = 0xFFFFFFFFu;
  static constexpr size_t kMaxHostPath = 512;

  KAZHelper();
  ~KAZHelper() override;
  KAZHelper(const KAZHelper&) = delete;
  KAZHelper& operator=(const KAZHelper&) = delete;

  // Lifecycle and settings.
  bool Init(uint32_t cacheLimit) override;
  bool Uninit() override;
  bool IsInitialized() override;
  void SetCacheLimit(uint32_t cacheLimit) override;
  bool SetWorkDirectory(const KAZ_WCHAR* path) override;
  void SetPacksFirst(bool packsFirst) override;
  int32_t GetLastError() override;

  // File sets, preloading and the access sequence.
  bool BeginLoadFileSet(uint32_t fileSetId) override;
  bool EndLoadFileSet(uint32_t fileSetId) override;
  bool OutputSequenceFile(const KAZ_WCHAR* path) override;
  void PreLoad(const KAZ_WCHAR* path) override;

  // Mounts.
  uint32_t Mount(const KAZ_WCHAR* source, const KAZ_WCHAR* mountPoint, const uint8_t* key,
                 uint32_t keyLength, bool readOnly) override;
  bool Unmount(uint32_t fileSystemId) override;
  bool GetKAZInfo(const KAZ_WCHAR* packPath, PackInfo* info) override;

  // Reading and enumeration.
  uint32_t OpenFile(const KAZ_WCHAR* path) override;
  bool CloseFile(uint32_t file) override;
  bool ReadFile(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) override;
  int32_t SeekFile(uint32_t file, int32_t offset, uint32_t origin) override;
  int32_t GetFileSize(uint32_t file) override;
  int32_t GetFileSize(const KAZ_WCHAR* path) override;
  bool FileExists(const KAZ_WCHAR* path) override;
  bool GetFileInfo(const KAZ_WCHAR* path, FileInfo* info) override;
  KAZFindHandle FindFirstChild(const KAZ_WCHAR* path, FileInfo* info) override;
  bool FindNextChild(KAZFindHandle find, FileInfo* info) override;
  bool FindClose(KAZFindHandle find) override;

  // Writing and maintenance.
  uint32_t CreateKAZFile(const KAZ_WCHAR* packPath, const PackCreateParams* params,
                         const KAZ_WCHAR* mountPoint) override;
  bool CreateFile(uint32_t fileSystemId, const KAZ_WCHAR* path, bool isDirectory,
                  int32_t filterType, uint32_t sliceSize) override;
  bool FillFile(uint32_t fileSystemId, const KAZ_WCHAR* path, const void* data,
                uint32_t size) override;
  bool DeleteFile(uint32_t fileSystemId, const KAZ_WCHAR* path) override;
  bool CopyFiles(uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,
                 const KAZ_WCHAR* destPath, CopyProgress* progress) override;
  bool UpdateKey(uint32_t fileSystemId, const uint8_t* key, uint32_t keyLength) override;
  bool UpgradeToV2(const KAZ_WCHAR* packPath, int32_t wideNames, const uint8_t* key,
                   int32_t keyLength, UpgradeProgress* progress) override;

  // Opens a canonical absolute path; records the access in the recorders when asked to.
  uint32_t OpenFileInternal(const std::u16string& absolutePath, bool recordAccess);
  // The host's read without pausing the preload worker (the worker is the caller).
  bool ReadFileForPreLoad(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead);
  // The path inside mounted pack `fileSystemId` of the entry with `fileIndex`.
  bool GetFilePathByFileIndex(uint32_t fileSystemId, uint32_t fileIndex, std::u16string* path);

  // For tests: what the root holds.
  const std::u16string& WorkDirectoryForTesting() const { return workDirectory_; }
  FileDataCache& CacheForTesting() { return fileDataCache_; }
  FileLoader& PreloaderForTesting() { return preloader_; }
  const FileSequence& AccessSequenceForTesting() const { return accessSequence_; }

 private:
  // IPreloadHost, for the worker.
  uint32_t OpenForPreload(const std::u16string& path) override;
  int32_t SeekForPreload(uint32_t handle, int32_t offset) override;
  bool ReadForPreload(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) override;
  bool CloseForPreload(uint32_t handle) override;

  // REQUIRES for every helper below: rootLock_ held.
  bool UnmountAll();
  // Resolves a host path against the work directory; empty when null, too long or empty.
  bool ResolveHostPath(const KAZ_WCHAR* path, std::u16string* absolute) const;
  // Calls `op` on each root covering `absolute` in search order until it returns true.
  template <typename Op>
  bool SearchRoots(const std::u16string& absolute, Op op);
  MountEntry* FindMount(uint32_t fileSystemId);
  // The root mounted under `fileSystemId` when it may be changed: code 1 when unknown; logs
  // `readOnlyLine` (with the source path) and sets code 66 when it was mounted read-only.
  MountEntry* WritableMount(uint32_t fileSystemId, const char16_t* readOnlyLine);
  // The file system that issued `file` or `find`; code 1 when none did.
  IFileSys* HandleOwner(uint32_t file);
  IFileSys* FindOwner(KAZFindHandle find);
  // Whether a new file system ID still indexes a slot of the file data cache.
  bool HasCacheSlotForNewId() const;
  // Enters a loaded file system into the mount table under `id` and returns the ID.
  uint32_t AddMount(uint32_t id, std::unique_ptr<IFileSys> fs, const std::u16string& source,
                    const std::u16string& mountPoint, bool readOnly);
  VFileSys* PackOf(MountEntry* entry);
  void RecordAccess(IFileSys* fs, const std::u16string& relativePath);
  uint32_t GetFileSizeLocked(const std::u16string& absolute);
  bool FileSetFileName(uint32_t fileSetId, std::u16string* name);
  bool ReadFileSetFile(const std::u16string& name, std::vector<std::u16string>* paths);
  bool CreateParentDirectories(IFileSys* fs, const std::u16string& path);
  bool DeleteTree(IFileSys* fs, const std::u16string& directory);
  bool CopyFile(const std::u16string& destPath, uint32_t sourceId, const std::u16string& sourcePath,
                uint32_t destId);
  uint32_t CountFilesBelow(IFileSys* fs, const std::u16string& directory);

  std::map<uint32_t, MountEntry> mountTable_;
  std::map<uint32_t, IFileSys*> openFiles_;
  std::map<IFileIterator*, IFileSys*> openFinds_;
  bool initialized_ = false;
  std::u16string workDirectory_;
  bool packsFirst_ = true;
  FileSequence accessSequence_;
  FileSequence fileSetSequence_;
  uint32_t currentFileSetId_ = kNoFileSet;
  FileDataCache fileDataCache_{kDefaultCacheLimit};
  IdAllocator fileSystemIds_;
  IdAllocator fileHandles_;
  mutable platform::CriticalSection rootLock_;
  ReadStatistics readStatistics_;
  FileLoader preloader_;
};

// The host path (zero-terminated UTF-16) as a string; false when null or longer than `maxUnits`.
bool HostString(const KAZ_WCHAR* text, size_t maxUnits, std::u16string* out);

// A path inside a root as the host gave it: normalised, with a leading backslash; empty when null,
// too long or leaving the top.
std::u16string RootRelativePath(const KAZ_WCHAR* path);

// Writes `line` (an operation's invalid-argument message) and sets code 1.
void RefuseArgument(const char16_t* line);

}  // namespace kaz
