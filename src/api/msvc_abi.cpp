// The table of the root object in Microsoft's layout, generated from one list of its slots, and
// the adapters for the host's callback objects.
#include "api/msvc_abi.h"

#if defined(_WIN32) && defined(__i386__)

#include <new>
#include <type_traits>

#include "api/kaz_helper.h"
#include "foundation/error.h"

#define KAZ_MSVC_THISCALL __attribute__((thiscall))
#define KAZ_MSVC_SLOT __attribute__((thiscall, force_align_arg_pointer))

namespace kaz {

namespace {

// What the host holds: the table pointer at offset 0, as in any object of that layout.
struct MsvcRoot {
  MsvcRoot();
  const void* const* table;
  KAZHelper helper;
};

// Slots 1 to 32 in table order: X(slot, thunk name, result, thunk parameters, call on the helper).
// Each thunk is __thiscall with the object in ECX; a bool result is one byte in AL.
// The callback objects of slots 30 and 32 are the host's, in the same layout: they reach
// KAZHelper wrapped in an adapter that lives until the call returns.
#define KAZ_MSVC_ROOT_SLOTS(X)                                                                   \
  X(1, Init, bool, (MsvcRoot * self, uint32_t cacheLimit), Init(cacheLimit))                   \
  X(2, Uninit, bool, (MsvcRoot * self), Uninit())                                              \
  X(3, IsInitialized, bool, (MsvcRoot * self), IsInitialized())                                \
  X(4, SetCacheLimit, void, (MsvcRoot * self, uint32_t cacheLimit), SetCacheLimit(cacheLimit)) \
  X(5, SetWorkDirectory, bool, (MsvcRoot * self, const KAZ_WCHAR* path), SetWorkDirectory(path)) \
  X(6, SetPacksFirst, void, (MsvcRoot * self, bool packsFirst), SetPacksFirst(packsFirst))     \
  X(7, BeginLoadFileSet, bool, (MsvcRoot * self, uint32_t id), BeginLoadFileSet(id))           \
  X(8, EndLoadFileSet, bool, (MsvcRoot * self, uint32_t id), EndLoadFileSet(id))               \
  X(9, OutputSequenceFile, bool, (MsvcRoot * self, const KAZ_WCHAR* path),                      \
    OutputSequenceFile(path))                                                                  \
  X(10, Mount, uint32_t,                                                                       \
    (MsvcRoot * self, const KAZ_WCHAR* source, const KAZ_WCHAR* mountPoint, const uint8_t* key, \
     uint32_t keyLength, bool readOnly),                                                       \
    Mount(source, mountPoint, key, keyLength, readOnly))                                       \
  X(11, Unmount, bool, (MsvcRoot * self, uint32_t id), Unmount(id))                            \
  X(12, GetKAZInfo, bool, (MsvcRoot * self, const KAZ_WCHAR* path, PackInfo* info),             \
    GetKAZInfo(path, info))                                                                    \
  X(13, OpenFile, uint32_t, (MsvcRoot * self, const KAZ_WCHAR* path), OpenFile(path))          \
  X(14, CloseFile, bool, (MsvcRoot * self, uint32_t file), CloseFile(file))                    \
  X(15, ReadFile, bool,                                                                        \
    (MsvcRoot * self, uint32_t file, void* dest, uint32_t count, uint32_t* bytesRead),         \
    ReadFile(file, dest, count, bytesRead))                                                    \
  X(16, SeekFile, int32_t, (MsvcRoot * self, uint32_t file, int32_t offset, uint32_t origin),   \
    SeekFile(file, offset, origin))                                                            \
  X(17, GetFileSizeOfHandle, int32_t, (MsvcRoot * self, uint32_t file), GetFileSize(file))     \
  X(18, GetFileSizeOfPath, int32_t, (MsvcRoot * self, const KAZ_WCHAR* path), GetFileSize(path)) \
  X(19, FileExists, bool, (MsvcRoot * self, const KAZ_WCHAR* path), FileExists(path))          \
  X(20, GetFileInfo, bool, (MsvcRoot * self, const KAZ_WCHAR* path, FileInfo* info),            \
    GetFileInfo(path, info))                                                                   \
  X(21, FindFirstChild, KAZFindHandle, (MsvcRoot * self, const KAZ_WCHAR* path, FileInfo* info), \
    FindFirstChild(path, info))                                                                \
  X(22, FindNextChild, bool, (MsvcRoot * self, KAZFindHandle find, FileInfo* info),             \
    FindNextChild(find, info))                                                                 \
  X(23, FindClose, bool, (MsvcRoot * self, KAZFindHandle find), FindClose(find))               \
  X(24, PreLoad, void, (MsvcRoot * self, const KAZ_WCHAR* path), PreLoad(path))                \
  X(25, GetLastError, int32_t, (MsvcRoot * self), GetLastError())                              \
  X(26, CreateKAZFile, uint32_t,                                                               \
    (MsvcRoot * self, const KAZ_WCHAR* packPath, const PackCreateParams* params,               \
     const KAZ_WCHAR* mountPoint),                                                             \
    CreateKAZFile(packPath, params, mountPoint))                                               \
  X(27, CreateFile, bool,                                                                      \
    (MsvcRoot * self, uint32_t id, const KAZ_WCHAR* path, bool isDirectory, int32_t filterType, \
     uint32_t sliceSize),                                                                      \
    CreateFile(id, path, isDirectory, filterType, sliceSize))                                  \
  X(28, FillFile, bool,                                                                        \
    (MsvcRoot * self, uint32_t id, const KAZ_WCHAR* path, const void* data, uint32_t size),    \
    FillFile(id, path, data, size))                                                            \
  X(29, DeleteFile, bool, (MsvcRoot * self, uint32_t id, const KAZ_WCHAR* path),                \
    DeleteFile(id, path))                                                                      \
  X(30, CopyFiles, bool,                                                                       \
    (MsvcRoot * self, uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,         \
     const KAZ_WCHAR* destPath, void* progress),                                               \
    CopyFiles(sourceId, sourcePath, destId, destPath, MsvcCopyProgress(progress).Get()))       \
  X(31, UpdateKey, bool, (MsvcRoot * self, uint32_t id, const uint8_t* key, uint32_t keyLength), \
    UpdateKey(id, key, keyLength))                                                             \
  X(32, UpgradeToV2, bool,                                                                     \
    (MsvcRoot * self, const KAZ_WCHAR* packPath, int32_t wideNames, const uint8_t* key,        \
     int32_t keyLength, void* progress),                                                       \
    UpgradeToV2(packPath, wideNames, key, keyLength, MsvcUpgradeProgress(progress).Get()))

// No exception may unwind into the host's frames: memory running out fails the call with code 28.
template <typename R>
R OutOfMemoryResult() {
  SetLastErrorCode(OutOfMemory);
  if constexpr (std::is_same_v<R, int32_t>) {
    return -1;
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

#define KAZ_MSVC_THUNK(slot, name, result, params, call) \
  result KAZ_MSVC_SLOT Thunk##name params {               \
    try {                                                 \
      return self->helper.call;                           \
    } catch (const std::bad_alloc&) {                     \
      return OutOfMemoryResult<result>();                 \
    }                                                     \
  }
KAZ_MSVC_ROOT_SLOTS(KAZ_MSVC_THUNK)
#undef KAZ_MSVC_THUNK

// Slot 0, the scalar deleting destructor: destroys the root (KAZHelper runs Uninit when it is
// initialised) and frees the memory when bit 0 of `flags` is set.
void* KAZ_MSVC_SLOT ScalarDeletingDestructor(MsvcRoot* self, uint32_t flags) {
  self->~MsvcRoot();
  if ((flags & 1u) != 0) ::operator delete(self);
  return self;
}

using AnySlot = void (*)();

#define KAZ_MSVC_TABLE_ENTRY(slot, name, result, params, call) \
  reinterpret_cast<AnySlot>(&Thunk##name),
const AnySlot kRootTable[] = {
    reinterpret_cast<AnySlot>(&ScalarDeletingDestructor),
    KAZ_MSVC_ROOT_SLOTS(KAZ_MSVC_TABLE_ENTRY)};
#undef KAZ_MSVC_TABLE_ENTRY

// The list must name slots 1 to 32 once each, in order.
#define KAZ_MSVC_SLOT_NUMBER(slot, name, result, params, call) slot,
constexpr int kListedSlots[] = {0, KAZ_MSVC_ROOT_SLOTS(KAZ_MSVC_SLOT_NUMBER)};
#undef KAZ_MSVC_SLOT_NUMBER
constexpr bool ListedInSlotOrder() {
  for (int i = 0; i < static_cast<int>(sizeof(kListedSlots) / sizeof(kListedSlots[0])); ++i) {
    if (kListedSlots[i] != i) return false;
  }
  return sizeof(kListedSlots) / sizeof(kListedSlots[0]) == 33;
}
static_assert(ListedInSlotOrder(), "the root's table lists slots 0 to 32 in order");
static_assert(sizeof(kRootTable) / sizeof(kRootTable[0]) == 33, "the root's table has 33 slots");

MsvcRoot::MsvcRoot() : table(reinterpret_cast<const void* const*>(kRootTable)) {}

static_assert(sizeof(bool) == 1, "a bool result is one byte");
static_assert(sizeof(void*) == 4, "the table is that of 32-bit Windows");

// Calls slot `slot` of a host object in Microsoft's layout with __thiscall.
template <typename... Args>
void CallHostSlot(void* host, int slot, Args... args) {
  using Fn = void(KAZ_MSVC_THISCALL*)(void*, Args...);
  const AnySlot* table = *static_cast<const AnySlot* const*>(host);
  reinterpret_cast<Fn>(table[slot])(host, args...);
}

}  // namespace

KAZ* NewMsvcRoot() {
  try {
    return reinterpret_cast<KAZ*>(new MsvcRoot());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DeleteMsvcRoot(KAZ* root) {
  using Fn = void*(KAZ_MSVC_THISCALL*)(void*, uint32_t);
  const AnySlot* table = *reinterpret_cast<const AnySlot* const*>(root);
  reinterpret_cast<Fn>(table[0])(root, 1u);
}

void MsvcCopyProgress::OnCopyBegin(int32_t totalFiles) { CallHostSlot(host_, 1, totalFiles); }

void MsvcCopyProgress::OnCopyFile(int32_t filesCopied, const KAZ_WCHAR* sourcePath, uint32_t size) {
  CallHostSlot(host_, 2, filesCopied, sourcePath, size);
}

void MsvcCopyProgress::OnCopyEnd(bool result) { CallHostSlot(host_, 3, result); }

void MsvcUpgradeProgress::OnUpgradeBegin() { CallHostSlot(host_, 1); }

void MsvcUpgradeProgress::OnUpgradeProgress(int32_t percent) { CallHostSlot(host_, 2, percent); }

void MsvcUpgradeProgress::OnUpgradeMessage(bool success, const KAZ_WCHAR* message) {
  CallHostSlot(host_, 3, success, message);
}

}  // namespace kaz

#endif  // defined(_WIN32) && defined(__i386__)
