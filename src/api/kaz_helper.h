// The root object: joins mounted packs and native directories into one namespace and serves
// the host interface of include/kaz.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cache/file_data_cache.h"
#include "cache/file_loader.h"
#include "cache/file_sequence.h"
#include "cache/preload_host.h"
#include "cache/slotted_lock.h"
#include "filters/rw_filter.h"
#include "foundation/buffer.h"
#include "fs/id_allocator.h"
#include "fs/ifile_sys.h"
#include "fs/read_statistics.h"
#include "io/kaz_io.h"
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
  // Held shared by each read or seek in flight on the file system; held exclusively by the
  // holder of the root lock that changes or removes the file system (see KAZHelper::ExcludeReads).
  std::unique_ptr<SlottedLock> reads = std::make_unique<SlottedLock>();
  // Set from before `reads` is taken exclusively until it is let go: a read that finds it set
  // does not pin without the root lock, so a steady stream of reads cannot starve the change.
  std::atomic<bool> excluding{false};
  // Whether the holder of the root lock holds `reads` exclusively. Guarded by the root lock.
  bool readsExcluded = false;
};

// Owns the mount table and the file systems in it, the tables of open handles and
// enumerations, the file data cache, the identifier allocators, the recorders, the read
// statistics and the preload worker.
//
// Threads and locks. Every lock named here, in the order a thread may take them (a thread holding
// one never waits for one above it):
//  1. rootLock_ (re-entrant, taken through RootHold): the root's state: mount table, handle and
//     enumeration tables, work directory, settings, recorders, file sets. Every interface
//     operation but GetLastError holds it for its work (Uninit and UpgradeToV2 release it where
//     they wait or work on their own objects), except a read or a seek, which does not take it
//     unless the file system it reads is being changed.
//  2. MountEntry::reads (a SlottedLock, one per mounted file system): the pin. A read or seek
//     finds its handle under handleTableLock_ held shared and takes the pin with a try-lock there
//     (never waiting while it holds handleTableLock_); when that fails it waits for rootLock_,
//     looks the handle up again and pins under it. Decoding and copying run under the pin alone.
//     What changes or removes a file system (the writes: create, fill, delete, copy into it,
//     re-key; Unmount) holds rootLock_ and takes the pin exclusively (ExcludeReads): that waits
//     for the reads in flight on it and keeps new ones out until the outermost RootHold lets go
//     of rootLock_ (or until Unmount drops the entry). Reads of other file systems go on. A read
//     that the changing thread itself starts (from a progress callback) runs unpinned. Uninit
//     takes every handle out of the table, so that no read can begin, and then waits once for
//     the reads in flight on each file system (WaitForReads).
//  3. handleTableLock_ (a TableLock): the tables a read or seek looks at without rootLock_:
//     openFiles_, preloadHandles_ and mountTable_. Held shared for a lookup and the pin's
//     try-lock; held exclusively (always under rootLock_, which already orders every change) to
//     change them, never while waiting for a read.
//  4. The open file's readLock (in VFileSys / WinFileSys, one per handle): held for a whole read,
//     seek or close of that handle. CloseFile takes the handle out of the table and then waits on
//     this lock for a read in flight on it; a read that finds the handle gone or closed fails as
//     a read of an unknown handle does (code 1 and the read's log line).
//     Under it a read may take the lock of a pack's check of a zlib stream (VFileSys::CheckStream),
//     held for that one decode, so that reads of the file on other handles wait for its result.
//  5. Leaf locks, held only for a lookup, an insertion or a recency update, never while decoding,
//     never in a system call and never two at once: a file system's handlesLock_ and cursorLock_,
//     the file data cache's and the slice-table caches' locks, the pack engine's chainLock_, the
//     AES filter's cipher lock (held for the cipher call, as the system's cipher object is for
//     one thread at a time), the preload worker's lock. The read statistics are atomic counters.
// The preload worker reads and seeks through the same path (ReadFileForPreLoad, SeekForPreload);
// ReadFile pauses it for the time of the read (pauses are counted, so reads on several threads
// keep it paused until the last one ends). The worker never waits for rootLock_ while holding its
// own lock.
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
  // For tests: called with every pack file system that Mount and CreateKAZFile create, before it
  // loads (to give its engine a fault-injecting or crash-simulating KAZ_IO).
  void SetPackSetupForTesting(std::function<void(VFileSys&)> setup) { packSetup_ = std::move(setup); }
  // Packs mounted or created from now on reach their files through KAZ_IO objects made by
  // `factory` (an empty function restores the native one). Replaces a setup given above.
  void SetPackIOFactoryForTesting(std::function<std::unique_ptr<KAZ_IO>()> factory);

 private:
  // IPreloadHost, for the worker.
  uint32_t OpenForPreload(const std::u16string& path) override;
  int32_t SeekForPreload(uint32_t handle, int32_t offset) override;
  bool ReadForPreload(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) override;
  bool CloseForPreload(uint32_t handle) override;

  // The pinned read of ReadFile (with `pausePreloader`) and ReadFileForPreLoad; `refuseLine` is
  // logged for invalid arguments; with `logFailure` an unknown handle and a failed read log the
  // read's failure line.
  // With `workerHandle` only a handle the preload worker still owns is read.
  bool PinnedRead(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead,
                  bool pausePreloader, const char16_t* refuseLine, bool logFailure,
                  bool workerHandle = false);
  // The pinned seek of SeekFile and SeekForPreload (with `workerHandle`, as for PinnedRead).
  int32_t PinnedSeek(uint32_t file, int32_t offset, uint32_t origin, bool workerHandle);

  // Holds rootLock_ for its lifetime; the outermost one lets go of the reads excluded under it.
  class RootHold {
   public:
    explicit RootHold(KAZHelper* root);
    ~RootHold();
    RootHold(const RootHold&) = delete;
    RootHold& operator=(const RootHold&) = delete;

   private:
    KAZHelper* root_;
  };
  // Finds the open file `file` (one the preload worker owns, with `workerHandle`) and pins its
  // file system: *fs and *pin (null when the calling thread itself excludes reads of it) are
  // set. False with code 1 when the handle is unknown. Unpin lets go of a pin (null: nothing).
  bool PinHandle(uint32_t file, bool workerHandle, IFileSys** fs, platform::ReadWriteLock** pin);
  static void Unpin(platform::ReadWriteLock* pin);

  // REQUIRES for every helper below: rootLock_ held.
  // Returns when no read is in flight on the file system of `entry`; none begins until the
  // outermost RootHold lets go of rootLock_ or the exclusion is let go with AdmitReads.
  void ExcludeReads(MountEntry* entry);
  // Lets go of the exclusion of `entry` (before the entry is dropped); nothing when it has none.
  void AdmitReads(MountEntry* entry);
  // Returns when no read that pinned the file system of `entry` before the call is in flight.
  // For callers that took every handle of it out of the table first, so that none can begin.
  static void WaitForReads(MountEntry* entry);
  // The mount entry of a file system in the mount table, or null.
  MountEntry* MountOf(const IFileSys* fs);
  bool UnmountAll();
  // Resolves a host path against the work directory; empty when null, too long or empty.
  bool ResolveHostPath(const KAZ_WCHAR* path, std::u16string* absolute) const;
  // The same for a native path (a pack file, a file to write): it may name a network share.
  bool ResolveNativePath(const KAZ_WCHAR* path, std::u16string* absolute) const;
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
  // Records the file just opened as `handle` of `fs` in the access sequences (packs only).
  void RecordAccess(IFileSys* fs, uint32_t handle);
  uint32_t GetFileSizeLocked(const std::u16string& absolute);
  bool FileSetFileName(uint32_t fileSetId, std::u16string* name);
  bool ReadFileSetFile(const std::u16string& name, std::vector<std::u16string>* paths);
  bool CreateParentDirectories(IFileSys* fs, const std::u16string& path);
  bool DeleteTree(IFileSys* fs, const std::u16string& directory);
  // The topmost of `path` and its ancestors that `fs` does not hold (empty when it holds `path`).
  static std::u16string HighestMissing(IFileSys* fs, const std::u16string& path);
  // Deletes the directory `path` made by a copy, with the directories down to `deepest` that
  // the copy made below it (everything below it in a native root), keeping the last-error code.
  void UndoCreation(IFileSys* fs, const std::u16string& path, const std::u16string& deepest);
  // Stored bytes of a file prepared ahead of its copy into a pack (or why they are missing).
  struct PreparedContent {
    bool ok = false;
    bool readFailed = false;  // when !ok: the source could not be read, else not encoded
    int32_t code = 0;
    Buffer stored;
    uint32_t contentSize = 0;
    uint8_t filterType = 0;  // the settings it was encoded with
    uint32_t sliceSize = 0;
  };
  // Copies one file or directory; a file's content comes from `prepared` when given and the copy
  // goes from a native root into a pack. A failed copy of a file leaves its destination path in
  // a pack as it was: a file it replaces keeps its content, and the file and directories it
  // created are removed again.
  bool CopyFile(const std::u16string& destPath, uint32_t sourceId, const std::u16string& sourcePath,
                uint32_t destId, PreparedContent* prepared = nullptr);
  // CopyFiles from a root other than a pack into a pack, with the files stored through a
  // stateless filter (zlib, LZMA) read and encoded ahead on `threads` threads. Same steps,
  // results and lines as the serial copy; calls OnCopyFile but not OnCopyEnd.
  bool CopyThroughPipeline(IFileSys* fs, const std::u16string& src, const std::u16string& dst,
                           bool isDirectory, const FileInfo& info, uint32_t sourceId,
                           uint32_t destId, uint32_t threads, CopyProgress* progress);
  uint32_t CountFilesBelow(IFileSys* fs, const std::u16string& directory);

  std::map<uint32_t, MountEntry> mountTable_;
  // An open handle's file system and, so that a read finds its pin without a search, its mount.
  struct OpenHandle {
    IFileSys* fileSystem = nullptr;  // null: the handle is not open
    MountEntry* mount = nullptr;
  };
  // Indexed by handle (IdAllocator hands out small numbers and reuses them first), grown as
  // larger ones are handed out, so that an open and a close allocate nothing.
  std::vector<OpenHandle> openFiles_;
  // The open handle `file`, or null. REQUIRES: handleTableLock_ or rootLock_ held.
  OpenHandle* OpenHandleOf(uint32_t file) {
    return file < openFiles_.size() && openFiles_[file].fileSystem != nullptr ? &openFiles_[file] : nullptr;
  }
  std::map<IFileIterator*, IFileSys*> openFinds_;
  // The handles the preload worker opened and still owns: one closed under it (by an unmount or
  // the host) may be handed out again, and the worker must not seek, read or close that one.
  std::set<uint32_t> preloadHandles_;
  bool initialized_ = false;
  std::u16string workDirectory_;
  bool packsFirst_ = true;
  FileSequence accessSequence_;
  FileSequence fileSetSequence_;
  uint32_t currentFileSetId_ = kNoFileSet;
  FileDataCache fileDataCache_{kDefaultCacheLimit};
  IdAllocator fileSystemIds_;
  IdAllocator fileHandles_;
  // Room reused under rootLock_: the relative path of the outermost SearchRoots (searchDepth_
  // of them run) and the absolute path of OpenFile.
  std::u16string searchPath_;
  uint32_t searchDepth_ = 0;
  std::u16string openPath_;
  mutable platform::CriticalSection rootLock_;
  uint32_t rootDepth_ = 0;                   // RootHolds alive, under rootLock_
  std::vector<MountEntry*> excludedMounts_;  // those whose reads are excluded, under rootLock_
  TableLock handleTableLock_;
  ReadStatistics readStatistics_;
  FileLoader preloader_;
  std::function<void(VFileSys&)> packSetup_;
};

// The host path (zero-terminated UTF-16) as a string; false when null or longer than `maxUnits`.
bool HostString(const KAZ_WCHAR* text, size_t maxUnits, std::u16string* out);

// A path inside a root as the host gave it: normalised, with a leading backslash; empty when null,
// too long or leaving the top.
std::u16string RootRelativePath(const KAZ_WCHAR* path);

// Writes `line` (an operation's invalid-argument message) and sets code 1.
void RefuseArgument(const char16_t* line);

}  // namespace kaz
