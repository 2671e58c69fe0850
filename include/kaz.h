// KAZ: a virtual file system over packs, packs inside ZIP archives and native directories.
// This header is the whole host interface: the root object's abstract class, the records and
// callbacks exchanged with it, and the four exported functions.
#ifndef KAZ_PUBLIC_KAZ_H
#define KAZ_PUBLIC_KAZ_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t KAZ_WCHAR;
#define KAZ_EXPORT extern "C" __declspec(dllexport)
#define KAZ_CALL __cdecl
#else
typedef char16_t KAZ_WCHAR;  // UTF-16 code units on every platform
#define KAZ_EXPORT extern "C" __attribute__((visibility("default")))
#define KAZ_CALL
#endif

static_assert(sizeof(KAZ_WCHAR) == 2, "KAZ_WCHAR must be a UTF-16 code unit");

#pragma pack(push, 4)

// A file or directory as GetFileInfo, FindFirstChild and FindNextChild report it.
struct FileInfo {
  KAZ_WCHAR name[512];   // last path component, zero-terminated
  uint32_t size;         // content (decoded) size; 0 for a directory
  uint32_t fileIndex;    // position of the name in the pack's Name Table; 0 for native files
  uint32_t attributes;   // 0x10 directory, 0x80 plain file, 0x800 stored through a filter
  uint32_t sliceSize;    // 0 when not sliced
  uint8_t filterType;    // 0 none, 1 zlib, 2 LZMA, 3 AES
  uint8_t padding[3];
};

// Summary of a pack, filled by GetKAZInfo.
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

// Progress of CopyFiles, implemented by the host. The library never calls the destructor.
class CopyProgress {
 public:
  virtual ~CopyProgress() {}
  virtual void OnCopyBegin(int32_t totalFiles) = 0;
  virtual void OnCopyFile(int32_t filesCopied, const KAZ_WCHAR* sourcePath, uint32_t size) = 0;
  virtual void OnCopyEnd(bool result) = 0;
};

// Progress of UpgradeToV2, implemented by the host.
class UpgradeProgress {
 public:
  virtual ~UpgradeProgress() {}
  virtual void OnUpgradeBegin() = 0;
  virtual void OnUpgradeProgress(int32_t percent) = 0;
  virtual void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) = 0;
};

// An opaque enumeration handle (FindFirstChild .. FindClose).
typedef void* KAZFindHandle;

// The root object. Slot order is fixed: a host built separately calls it through the table.
// Failures return false, 0, null or -1 and leave a code that GetLastError reports.
class KAZ {
 public:
  virtual ~KAZ() {}
  virtual bool Init(uint32_t cacheLimit) = 0;                                   // 1
  virtual bool Uninit() = 0;                                                    // 2
  virtual bool IsInitialized() = 0;                                             // 3
  virtual void SetCacheLimit(uint32_t cacheLimit) = 0;                          // 4
  virtual bool SetWorkDirectory(const KAZ_WCHAR* path) = 0;                     // 5
  virtual void SetPacksFirst(bool packsFirst) = 0;                              // 6
  virtual bool BeginLoadFileSet(uint32_t fileSetId) = 0;                        // 7
  virtual bool EndLoadFileSet(uint32_t fileSetId) = 0;                          // 8
  virtual bool OutputSequenceFile(const KAZ_WCHAR* path) = 0;                   // 9
  virtual uint32_t Mount(const KAZ_WCHAR* source, const KAZ_WCHAR* mountPoint,
                         const uint8_t* key, uint32_t keyLength, bool readOnly) = 0;  // 10
  virtual bool Unmount(uint32_t fileSystemId) = 0;                              // 11
  virtual bool GetKAZInfo(const KAZ_WCHAR* packPath, PackInfo* info) = 0;       // 12
  virtual uint32_t OpenFile(const KAZ_WCHAR* path) = 0;                         // 13
  virtual bool CloseFile(uint32_t file) = 0;                                    // 14
  virtual bool ReadFile(uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead) = 0;  // 15
  virtual int32_t SeekFile(uint32_t file, int32_t offset, uint32_t origin) = 0;  // 16
  virtual int32_t GetFileSize(uint32_t file) = 0;                               // 17
  virtual int32_t GetFileSize(const KAZ_WCHAR* path) = 0;                       // 18
  virtual bool FileExists(const KAZ_WCHAR* path) = 0;                           // 19
  virtual bool GetFileInfo(const KAZ_WCHAR* path, FileInfo* info) = 0;          // 20
  virtual KAZFindHandle FindFirstChild(const KAZ_WCHAR* path, FileInfo* info) = 0;  // 21
  virtual bool FindNextChild(KAZFindHandle find, FileInfo* info) = 0;           // 22
  virtual bool FindClose(KAZFindHandle find) = 0;                               // 23
  virtual void PreLoad(const KAZ_WCHAR* path) = 0;                              // 24
  virtual int32_t GetLastError() = 0;                                           // 25
  virtual uint32_t CreateKAZFile(const KAZ_WCHAR* packPath, const PackCreateParams* params,
                                 const KAZ_WCHAR* mountPoint) = 0;              // 26
  virtual bool CreateFile(uint32_t fileSystemId, const KAZ_WCHAR* path, bool isDirectory,
                          int32_t filterType, uint32_t sliceSize) = 0;          // 27
  virtual bool FillFile(uint32_t fileSystemId, const KAZ_WCHAR* path, const void* data,
                        uint32_t size) = 0;                                     // 28
  virtual bool DeleteFile(uint32_t fileSystemId, const KAZ_WCHAR* path) = 0;    // 29
  virtual bool CopyFiles(uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,
                         const KAZ_WCHAR* destPath, CopyProgress* progress) = 0;  // 30
  virtual bool UpdateKey(uint32_t fileSystemId, const uint8_t* key, uint32_t keyLength) = 0;  // 31
  virtual bool UpgradeToV2(const KAZ_WCHAR* packPath, int32_t wideNames, const uint8_t* key,
                           int32_t keyLength, UpgradeProgress* progress) = 0;   // 32
};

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
