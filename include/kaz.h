// KAZ: a virtual file system over packs, packs inside ZIP archives and native directories.
// This header is the whole host interface: the root object's abstract class, the records and
// callbacks exchanged with it, and the four exported functions.
#ifndef KAZ_PUBLIC_KAZ_H
#define KAZ_PUBLIC_KAZ_H

#include <stddef.h>
#include <stdint.h>

#include "kaz_constants.h"  // KazError, KazErrorName, KazCreateFilter, KazFilter, KazSeek, ...

// KAZ_WCHAR is one UTF-16 code unit (wchar_t on Windows, char16_t elsewhere); every path and
// text of the interface is a zero-terminated KAZ_WCHAR string. KAZ_TEXT("...") makes a literal
// of that type on every platform (L"..." or u"..."). kaz.hpp converts from UTF-8.
#if defined(_WIN32)
typedef wchar_t KAZ_WCHAR;
#define KAZ_TEXT(literal) L##literal  // a KAZ_WCHAR string literal: KAZ_TEXT("\\data")
#define KAZ_EXPORT extern "C"  // KAZ.dll names its exports and ordinals in its .def file
#define KAZ_CALL __cdecl
#else
typedef char16_t KAZ_WCHAR;  // UTF-16 code units on every platform
#define KAZ_TEXT(literal) u##literal
#define KAZ_EXPORT extern "C" __attribute__((visibility("default")))
#define KAZ_CALL
#endif

static_assert(sizeof(KAZ_WCHAR) == 2, "KAZ_WCHAR must be a UTF-16 code unit");

// Table layout: KAZ.dll lays out KAZ, CopyProgress and UpgradeProgress as Microsoft's compiler
// does: slot 0 one scalar deleting destructor, members __thiscall, overloads in reverse
// declaration order (hence the GetFileSize order under _MSC_VER). For mingw g++ hosts slot 0 is a
// plain virtual, as a g++ destructor takes two slots. The library (KAZ_LIBRARY_BUILD) keeps
// ordinary classes.
#if defined(_WIN32) && !defined(_MSC_VER) && !defined(KAZ_LIBRARY_BUILD)
#define KAZ_GNU_HOST_TABLE 1
#else
#define KAZ_GNU_HOST_TABLE 0
#endif

#pragma pack(push, 4)

// A file or directory as GetFileInfo, FindFirstChild and FindNextChild report it.
// The caller provides the record. Sizes are bytes; attributes are KazAttribute bits, filterType
// a KazFilter value (0 none, unlike the filter-type argument of CreateFile).
struct FileInfo {
  KAZ_WCHAR name[512];   // last path component, zero-terminated
  uint32_t size;         // content (decoded) size; 0 for a directory; 0xFFFFFFFF for a native
                         // file larger than KazLimit::MaxFileSize, which cannot be opened, read,
                         // measured or copied (OpenFailed) but can be deleted or replaced
  uint32_t fileIndex;    // position of the name in the pack's Name Table; 0 for native files
  uint32_t attributes;   // 0x10 directory, 0x80 plain file, 0x800 stored through a filter
  uint32_t sliceSize;    // 0 when not sliced
  uint8_t filterType;    // 0 none, 1 zlib, 2 LZMA, 3 AES
  uint8_t padding[3];
};

// Summary of a pack, filled by GetKAZInfo.
// Sizes and offsets are bytes; packType is a KazFilter value (None, Zlib or Lzma).
struct PackInfo {
  uint16_t version;
  uint16_t reserved12;
  uint8_t packType;      // default filter of new files: 0 none, 1 zlib, 2 LZMA
  uint8_t customKey;     // 1 when the pack uses a key other than the built-in default
  uint8_t zero6[2];
  uint32_t unitSize;
  uint8_t zero12[4];
  uint32_t dataStartLow;  // data start offset, low half first
  uint32_t dataStartHigh;
  uint32_t freeBytes;     // free payload bytes
  uint8_t uuid[16];       // the pack's identity
  uint8_t zero44[4];
};

// Parameters of a new pack (CreateKAZFile).
// Read during the call only. Sizes and offsets are bytes; keyText holds keyLength raw bytes.
struct PackCreateParams {
  uint32_t unitSize;      // allocation unit, a non-zero multiple of 512
  uint8_t reserved4[4];
  uint32_t dataStartLow;  // data area offset, at least 156; 0 means 4096
  uint32_t dataStartHigh;
  uint8_t packType;       // 0, 1 or 2
  uint8_t keyText[32];
  uint8_t reserved49[3];
  uint32_t keyLength;     // 1 to 32; 0 selects the built-in default key
};

// One pack to rewrite in recorded access order (SequenceKAZ).
struct SequencePackSpec {
  KAZ_WCHAR packPath[512];  // zero-terminated
  uint8_t keyText[32];
  uint32_t keyLength;       // 0 selects the built-in default key
};

#pragma pack(pop)

static_assert(sizeof(FileInfo) == 1044, "FileInfo layout");
static_assert(offsetof(FileInfo, size) == 1024, "FileInfo layout");
static_assert(offsetof(FileInfo, fileIndex) == 1028, "FileInfo layout");
static_assert(offsetof(FileInfo, attributes) == 1032, "FileInfo layout");
static_assert(offsetof(FileInfo, sliceSize) == 1036, "FileInfo layout");
static_assert(offsetof(FileInfo, filterType) == 1040, "FileInfo layout");
static_assert(sizeof(PackInfo) == 48, "PackInfo layout");
static_assert(offsetof(PackInfo, reserved12) == 2, "PackInfo layout");
static_assert(offsetof(PackInfo, packType) == 4, "PackInfo layout");
static_assert(offsetof(PackInfo, customKey) == 5, "PackInfo layout");
static_assert(offsetof(PackInfo, unitSize) == 8, "PackInfo layout");
static_assert(offsetof(PackInfo, dataStartLow) == 16, "PackInfo layout");
static_assert(offsetof(PackInfo, freeBytes) == 24, "PackInfo layout");
static_assert(offsetof(PackInfo, uuid) == 28, "PackInfo layout");
static_assert(sizeof(PackCreateParams) == 56, "PackCreateParams layout");
static_assert(offsetof(PackCreateParams, dataStartLow) == 8, "PackCreateParams layout");
static_assert(offsetof(PackCreateParams, packType) == 16, "PackCreateParams layout");
static_assert(offsetof(PackCreateParams, keyText) == 17, "PackCreateParams layout");
static_assert(offsetof(PackCreateParams, keyLength) == 52, "PackCreateParams layout");
static_assert(sizeof(SequencePackSpec) == 1060, "SequencePackSpec layout");
static_assert(offsetof(SequencePackSpec, keyText) == 1024, "SequencePackSpec layout");
static_assert(offsetof(SequencePackSpec, keyLength) == 1056, "SequencePackSpec layout");

// Progress of CopyFiles, implemented by the host. The library calls slots 1 to 3, never slot 0
// (the host's destructor; a placeholder for a mingw g++ host, whose destructor is not virtual).
// OnCopyBegin gets the number of files (not directories) to copy, OnCopyFile each file after it
// was copied (count from 1, its source path inside its root, its size in bytes), OnCopyEnd the
// result, also after a failure. The calls run with the root locked.
class CopyProgress {
 public:
#if KAZ_GNU_HOST_TABLE
  virtual void ReservedSlot0() {}

 protected:
  ~CopyProgress() {}

 public:
#else
  virtual ~CopyProgress() {}
#endif
  virtual void OnCopyBegin(int32_t totalFiles) = 0;
  virtual void OnCopyFile(int32_t filesCopied, const KAZ_WCHAR* sourcePath, uint32_t size) = 0;
  virtual void OnCopyEnd(bool result) = 0;
};

// Progress of UpgradeToV2, implemented by the host. Slots as for CopyProgress.
class UpgradeProgress {
 public:
#if KAZ_GNU_HOST_TABLE
  virtual void ReservedSlot0() {}

 protected:
  ~UpgradeProgress() {}

 public:
#else
  virtual ~UpgradeProgress() {}
#endif
  virtual void OnUpgradeBegin() = 0;
  virtual void OnUpgradeProgress(int32_t percent) = 0;
  virtual void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) = 0;
};

// An opaque enumeration handle (FindFirstChild .. FindClose).
typedef void* KAZFindHandle;

// The root object. Slot order is fixed: a host built separately calls it through the table.
// Failures return false, 0, null or -1 and leave a code that GetLastError reports. A host gives
// the root back with ReleaseKAZ.
class KAZ {
 public:
#if KAZ_GNU_HOST_TABLE
  // Slot 0, the scalar deleting destructor: destroys the root, and frees it when bit 0 is set.
  virtual void* ScalarDeletingDestructor(uint32_t flags) = 0;

 protected:
  ~KAZ() {}  // not virtual: slot 0 is the table's destructor

 public:
#else
  virtual ~KAZ() {}
#endif
  // Starts the root: sets the cache limit (bytes of decoded data kept, KazLimit::DefaultCacheLimit
  // is the usual value) and starts the preload thread. Mount works only after Init.
  // Fails with AlreadyInitialized on a started root, LoaderInitFailed if the thread cannot start.
  virtual bool Init(uint32_t cacheLimit) = 0;                                   // 1
  // Stops the preload thread, sends the statistics line, closes every open file and enumeration,
  // unmounts every root and resets the settings (packs first; the work directory becomes "C:\"
  // on Windows, "\" elsewhere). All file handles, enumeration handles and file system IDs are
  // invalid afterwards. Init may follow.
  virtual bool Uninit() = 0;                                                    // 2
  // True between a successful Init and the next Uninit.
  virtual bool IsInitialized() = 0;                                             // 3
  // Bytes of decoded data the root keeps cached; a smaller limit evicts at once.
  virtual void SetCacheLimit(uint32_t cacheLimit) = 0;                          // 4
  // The absolute directory that relative host paths resolve against (default: the process's
  // current directory at CreateKAZ). Refuses a relative or empty path with InvalidArgument.
  virtual bool SetWorkDirectory(const KAZ_WCHAR* path) = 0;                     // 5
  // True (the default): path searches ask pack roots before native-directory roots; within each
  // kind the root with the lower file system ID (the earlier mount) wins. False: native
  // directories first.
  virtual void SetPacksFirst(bool packsFirst) = 0;                              // 6
  // Starts recording file set `fileSetId` (not 0xFFFFFFFF; no nesting) and queues the files
  // recorded last time in "KAZ_FILE_SET_<id>.bin" (the process's current directory) for preloading.
  // The set is being recorded from here on even when this returns false.
  virtual bool BeginLoadFileSet(uint32_t fileSetId) = 0;                        // 7
  // Ends recording set `fileSetId` (the same id as BeginLoadFileSet) and writes its file.
  virtual bool EndLoadFileSet(uint32_t fileSetId) = 0;                          // 8
  // Writes the order in which pack files were first opened since Init to `path` (a host path),
  // for SequenceKAZ. Native-directory files are not recorded.
  virtual bool OutputSequenceFile(const KAZ_WCHAR* path) = 0;                   // 9
  // Mounts a native directory, a pack file, or a pack stored in a ZIP archive
  // ("a.zip:dir\p.kaz", stored entries only) at `mountPoint`. Both are host paths (relative
  // ones resolve against the work directory); the source must exist and not be empty. `key`
  // (keyLength bytes, at most 32; null or 0: the default key) is only read during the call;
  // directories ignore it. keyLength may carry KazMountFlag bits above the length. Returns the file system ID (from 1), or 0. Read-only pack roots are
  // cached; writable ones are not.
  // A source may be mounted several times only when every mount is read-only (MountConflict).
  // A pack mounted writable is this root's alone until it is unmounted: another root, in this
  // process or another, cannot mount it writable, nor read-only while it has a change in
  // progress (which is not repaired then), nor reorder, upgrade or create over it
  // (MountConflict). The system holds the lock, so a process that dies leaves none behind.
  virtual uint32_t Mount(const KAZ_WCHAR* source, const KAZ_WCHAR* mountPoint,
                         const uint8_t* key, uint32_t keyLength, bool readOnly) = 0;  // 10
  // Closes the root's open files and enumerations (their handles become invalid) and removes it.
  // The ID may be handed out again by a later mount.
  virtual bool Unmount(uint32_t fileSystemId) = 0;                              // 11
  // Fills `info` for the pack file at host path `packPath`, mounted or not (a mounted pack
  // reports its loaded state). Version-1 packs are reported too.
  virtual bool GetKAZInfo(const KAZ_WCHAR* packPath, PackInfo* info) = 0;       // 12
  // Opens the file at a host path in the first root that has it (see SetPacksFirst). Returns a
  // handle (from 1) valid until CloseFile, Unmount of its root or Uninit; 0 on failure
  // (NotFound, IsDirectory for a directory). A success leaves the previous last-error code.
  virtual uint32_t OpenFile(const KAZ_WCHAR* path) = 0;                         // 13
  // Releases the handle, whatever the result.
  virtual bool CloseFile(uint32_t file) = 0;                                    // 14
  // Reads up to `count` bytes (not 0) at the handle's position into `dest` (the caller's buffer of
  // at least `count` bytes). *bytesRead tells how many arrived: fewer at the end of the file, 0
  // past it, and the call still succeeds.
  // Damaged data: zlib data carries a check sum (the whole file's, or each slice's), and no read
  // succeeds with bytes it refuses (ZlibDecodeFailed; an unsliced zlib file read as a stream is
  // decoded to its end once per mount before its first bytes are delivered). LZMA and AES data
  // carry none: a damaged byte that still decodes is delivered as decoded, with success, and an
  // unsliced LZMA file read as a stream fails only at the read that reaches damage the decoder
  // notices. Slicing keeps what one damaged byte affects within its slice.
  virtual bool ReadFile(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) = 0;  // 15
  // Moves the position (KazSeek origin) and returns it, or -1 for a negative result. Positions
  // past the end are allowed; reads there deliver 0 bytes.
  virtual int32_t SeekFile(uint32_t file, int32_t offset, uint32_t origin) = 0;  // 16
#if defined(_MSC_VER)
  // (Microsoft's compiler places these two in reverse order: slot 17 is the handle overload.)
  virtual int32_t GetFileSize(const KAZ_WCHAR* path) = 0;                       // 18
  virtual int32_t GetFileSize(uint32_t file) = 0;                               // 17
#else
  // The content size in bytes of an open file, or -1.
  virtual int32_t GetFileSize(uint32_t file) = 0;                               // 17
  // The content size in bytes of the file at a host path, or -1.
  virtual int32_t GetFileSize(const KAZ_WCHAR* path) = 0;                       // 18
#endif
  // True when a file or directory of that host path exists in some root. Never changes the
  // last-error code.
  virtual bool FileExists(const KAZ_WCHAR* path) = 0;                           // 19
  // Fills `info` (the caller's record) for the file or directory at a host path. A native file
  // larger than KazLimit::MaxFileSize bytes is refused with OpenFailed, as by OpenFile and
  // GetFileSize; listings report it with the size 0xFFFFFFFF.
  virtual bool GetFileInfo(const KAZ_WCHAR* path, FileInfo* info) = 0;          // 20
  // Starts listing the directory at a host path, with the first child in `info`. Only the first
  // root that has the directory is listed (directories are not merged across roots). Returns
  // null when the directory is missing or empty. Close a non-null handle with FindClose.
  virtual KAZFindHandle FindFirstChild(const KAZ_WCHAR* path, FileInfo* info) = 0;  // 21
  // The next child in `info`; false when none is left (the handle still needs FindClose).
  virtual bool FindNextChild(KAZFindHandle find, FileInfo* info) = 0;           // 22
  // Ends the listing; the handle is invalid afterwards.
  virtual bool FindClose(KAZFindHandle find) = 0;                               // 23
  // Queues the file at a host path for the preload thread, which decodes it into the cache.
  // Missing and empty files are ignored.
  virtual void PreLoad(const KAZ_WCHAR* path) = 0;                              // 24
  // The process-wide code of the last failure (KazError, KazErrorName); shared by all roots and
  // threads. Successful calls as a rule do not reset it.
  virtual int32_t GetLastError() = 0;                                           // 25
  // Creates a new pack at the absolute host path `packPath` (which must not exist) from `params`
  // and mounts it writable at `mountPoint`. Returns the file system ID, or 0 (AlreadyExists, ...;
  // MountConflict when a pack there is mounted writable by another root or process).
  virtual uint32_t CreateKAZFile(const KAZ_WCHAR* packPath, const PackCreateParams* params,
                                 const KAZ_WCHAR* mountPoint) = 0;              // 26
  // Creates an empty file or a directory at `path`, a path inside root `fileSystemId` (not resolved
  // against the work directory); missing parent directories are created. `filterType` is a
  // KazCreateFilter value, anything else is refused; `sliceSize` is 0 (whole file) or a multiple
  // of 4096 bytes (each slice is filtered on its own). Both are checked as arguments first, for
  // any root and for directories too (InvalidArgument before ReadOnlyRoot); native directories
  // then ignore them.
  virtual bool CreateFile(uint32_t fileSystemId, const KAZ_WCHAR* path, bool isDirectory,
                          int32_t filterType, uint32_t sliceSize) = 0;          // 27
  // Stores `size` bytes (not 0) from `data` as the content of the file at `path` (inside the root),
  // which CreateFile made. Once per file (AlreadyAllocated): to replace it, DeleteFile and
  // CreateFile again.
  // The data is copied; the caller keeps its buffer.
  virtual bool FillFile(uint32_t fileSystemId, const KAZ_WCHAR* path, const void* data,
                        uint32_t size) = 0;                                     // 28
  // Deletes the file, or the directory with everything below it, at `path` inside the root.
  virtual bool DeleteFile(uint32_t fileSystemId, const KAZ_WCHAR* path) = 0;    // 29
  // Copies a file or a tree from `sourcePath` in root `sourceId` to `destPath` in root `destId`
  // (both paths inside their roots). Files replace files; a file onto a directory or the reverse
  // fails. Pack to pack keeps each file's filter and slice size (and its stored bytes, unless an
  // AES file must be re-encrypted for another key); a native file gets the pack's default filter
  // and slices of 4 MiB, except onto an empty file of the pack (content size 0), which keeps its
  // filter and slice size: CreateFile first, then CopyFiles, stores content with any settings
  // without the host holding it whole. A file replaced in a pack or a native directory stays
  // whole until its replacement is complete. `progress` may be null; it is called
  // with the root locked and must not call the root from another thread.
  virtual bool CopyFiles(uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,
                         const KAZ_WCHAR* destPath, CopyProgress* progress) = 0;  // 30
  // Re-keys a writable pack root (key: keyLength bytes, at most 32; null or 0: the default key).
  virtual bool UpdateKey(uint32_t fileSystemId, const uint8_t* key, uint32_t keyLength) = 0;  // 31
  // Rewrites the version-1 pack at a host path in place in the current format; `wideNames` is 1
  // when its names are UTF-16. The pack must not be mounted (MountConflict while another root or
  // process holds it writable). `progress` may be null.
  virtual bool UpgradeToV2(const KAZ_WCHAR* packPath, int32_t wideNames, const uint8_t* key,
                           int32_t keyLength, UpgradeProgress* progress) = 0;   // 32
};

// CreateKAZ returns a new, not yet initialised root (null when out of memory); give it back with
// ReleaseKAZ, which runs Uninit first when needed. Roots are independent and each has its own lock;
// one root may be used from several threads. SequenceKAZ rewrites each pack of `packs` (`count`
// records) in the order recorded in `sequenceFile` (OutputSequenceFile) and returns true when at
// least one pack was rewritten; a pack that another root or process holds writable is left alone
// (MountConflict). SetUseMemPool(1) switches pooled buffers on, 0 off; it returns
// the stored byte.
// The exported functions (undecorated names).
KAZ_EXPORT KAZ* KAZ_CALL CreateKAZ();
KAZ_EXPORT bool KAZ_CALL ReleaseKAZ(KAZ* root);
KAZ_EXPORT bool KAZ_CALL SequenceKAZ(const KAZ_WCHAR* sequenceFile, const SequencePackSpec* packs,
                                     uint32_t count);
KAZ_EXPORT uint8_t KAZ_CALL SetUseMemPool(int32_t useMemPool);

typedef KAZ*(KAZ_CALL* CreateKAZFn)();
typedef bool(KAZ_CALL* ReleaseKAZFn)(KAZ*);
typedef bool(KAZ_CALL* SequenceKAZFn)(const KAZ_WCHAR*, const SequencePackSpec*, uint32_t);
typedef uint8_t(KAZ_CALL* SetUseMemPoolFn)(int32_t);

#endif  // KAZ_PUBLIC_KAZ_H
