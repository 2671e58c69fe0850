// A host of KAZ.dll built from include/kaz.h alone, without any runtime headers. It loads the
// library with LoadLibraryW, resolves the exports and calls every slot of the root's table, the
// callbacks of CopyFiles and UpgradeToV2 included, and checks what each returns.
//
// Built three ways: by clang in Microsoft's ABI (the hosts KAZ.dll is for), by mingw g++ with
// kaz.h's table for such hosts, and by mingw g++ with the ordinary class (KAZ_LIBRARY_BUILD), a
// caller laid out as g++ lays out classes, which must see wrong results. The run stops at the
// first wrong result: calls through a table of the wrong shape may crash after it.
//
// With HOST_LINKS_IMPORT_LIBRARY the Microsoft-ABI host calls the four exports as declared in
// kaz.h, linked with the Windows package's KAZ.lib instead of loading the DLL: the loader
// resolves them before the host starts, from the KAZ.dll beside it. No C runtime starts such a
// host; HostEntry is its entry point.
#include "abi/host_runtime.h"
#include "kaz.h"

#if defined(_MSC_VER)
// What Microsoft's ABI asks of a program with virtual destructors and abstract classes.
void operator delete(void*) noexcept {}
void operator delete(void*, unsigned int) noexcept {}
extern "C" int _purecall() { return 0; }
#endif

namespace {

using host::Path;

int slotZeroCalls = 0;  // calls of slot 0 of the host's own callback objects

class CopyRecorder : public CopyProgress {
 public:
#if KAZ_GNU_HOST_TABLE
  void ReservedSlot0() override { ++slotZeroCalls; }
#else
  ~CopyRecorder() override { ++slotZeroCalls; }
#endif
  void OnCopyBegin(int32_t totalFiles) override {
    ++begins;
    total = totalFiles;
  }
  void OnCopyFile(int32_t filesCopied, const KAZ_WCHAR* sourcePath,
                               uint32_t size) override {
    lastCopied = filesCopied;
    lastSize += size;
    if (host::Equal(sourcePath, L"\\dir\\hello.txt")) ++sawHello;
  }
  void OnCopyEnd(bool result) override {
    ++ends;
    endResult = result;
  }
  int begins = 0, ends = 0, total = -1, lastCopied = 0, sawHello = 0;
  uint32_t lastSize = 0;
  bool endResult = false;
};

class UpgradeRecorder : public UpgradeProgress {
 public:
#if KAZ_GNU_HOST_TABLE
  void ReservedSlot0() override { ++slotZeroCalls; }
#else
  ~UpgradeRecorder() override { ++slotZeroCalls; }
#endif
  void OnUpgradeBegin() override { ++begins; }
  void OnUpgradeProgress(int32_t percent) override {
    if (count < 16) percents[count] = percent;
    ++count;
  }
  void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) override {
    ++messages;
    lastSuccess = success;
    lastMessageOk = host::Equal(message, L"Upgrade successful.");
  }
  int begins = 0, count = 0, messages = 0;
  int32_t percents[16] = {};
  bool lastSuccess = false, lastMessageOk = false;
};

// Calls slot `slot` of `object`'s table directly, as a host without the class would.
#if defined(_MSC_VER)
#define SLOT_CALL __thiscall
#else
#define SLOT_CALL __attribute__((thiscall))
#endif
template <typename R, typename... A>
R CallSlot(void* object, int slot, A... args) {
  typedef R(SLOT_CALL * Fn)(void*, A...);
  Fn fn = reinterpret_cast<Fn>((*static_cast<void***>(object))[slot]);
  return fn(object, args...);
}

void DestroyThroughSlotZero(KAZ* root) {
#if KAZ_GNU_HOST_TABLE
  root->ScalarDeletingDestructor(1);
#else
  delete root;  // Microsoft's ABI: slot 0 with flags 1
#endif
}

const char kHello[] = "Hello from a host of another compiler; the pack keeps this line.";
const uint32_t kHelloSize = sizeof(kHello) - 1;
const char kNative[] = "native copy";
const char kV1Text[] = "content of a version-1 pack";

// Names from a pack that Windows would read as a device, a drive or a stream, or whose trailing
// dot or space it would drop.
struct Misread {
  const wchar_t* directory;
  const wchar_t* name;
  const char* what;
};
const Misread kMisread[] = {
    {L"\\bad0", L"CON", "copy-out refuses a device name"},
    {L"\\bad1", L"lpt1.txt", "copy-out refuses a device name with an extension"},
    {L"\\bad2", L"a:b", "copy-out refuses an alternate data stream"},
    {L"\\bad3", L"C:", "copy-out refuses a drive"},
    {L"\\bad4", L"dot.", "copy-out refuses a trailing dot"},
    {L"\\bad5", L"space ", "copy-out refuses a trailing space"},
};

uint8_t scratchBytes[4096];
FileInfo info;

wchar_t scratch[300];  // this run's directory, removed at the end

void Run(host::Tally& t, const wchar_t* dll) {
#define CHECK(cond, what) \
  if (!t.Check((cond), what)) return

  static wchar_t cwd[300];
  const unsigned long cwdLength = GetCurrentDirectoryW(260, cwd);
  CHECK(cwdLength > 0 && cwdLength < 260, "the current directory is known");
  // A fresh scratch directory: the first of abi_0000, abi_0001, ... that does not exist yet.
  bool madeScratch = false;
  for (int n = 0; n < 10000 && !madeScratch && cwdLength < 260; ++n) {
    size_t at = 0;
    for (; at < cwdLength; ++at) scratch[at] = cwd[at];
    for (const wchar_t* p = L"\\abi_"; *p != 0; ++p) scratch[at++] = *p;
    for (int d = 1000; d > 0; d /= 10) scratch[at++] = static_cast<wchar_t>(L'0' + n / d % 10);
    scratch[at] = 0;
    madeScratch = CreateDirectoryW(scratch, nullptr) != 0;
  }
  if (!madeScratch) scratch[0] = 0;
  CHECK(madeScratch, "a scratch directory for this run is created");
  const wchar_t* const dir = scratch;

#if HOST_LINKS_IMPORT_LIBRARY
  (void)dll;
  CreateKAZFn create = CreateKAZ;
  ReleaseKAZFn release = ReleaseKAZ;
  SequenceKAZFn sequence = SequenceKAZ;
  SetUseMemPoolFn pool = SetUseMemPool;
#else
  void* module = LoadLibraryW(dll);
  CHECK(module != nullptr, "LoadLibraryW loads KAZ.dll");
  CreateKAZFn create = reinterpret_cast<CreateKAZFn>(GetProcAddress(module, "CreateKAZ"));
  ReleaseKAZFn release = reinterpret_cast<ReleaseKAZFn>(GetProcAddress(module, "ReleaseKAZ"));
  SequenceKAZFn sequence = reinterpret_cast<SequenceKAZFn>(GetProcAddress(module, "SequenceKAZ"));
  SetUseMemPoolFn pool = reinterpret_cast<SetUseMemPoolFn>(GetProcAddress(module, "SetUseMemPool"));
  CHECK(create && release && sequence && pool, "the four exports resolve by name");
#endif

  KAZ* root = create();
  CHECK(root != nullptr, "CreateKAZ returns a root");
  // First a call whose wrong neighbour (FileExists) takes the same arguments: a caller of the
  // wrong layout gets a bool here, never -1.
  const Path missing(dir, L"\\missing.bin");
  CHECK(root->GetFileSize(static_cast<const KAZ_WCHAR*>(missing)) == -1,
        "GetFileSize(path) of a missing file is -1");
  CHECK(!root->IsInitialized(), "IsInitialized: a new root is not initialised");
  CHECK(!root->Uninit() && root->GetLastError() == 41, "Uninit before Init fails with code 41");
  CHECK(root->Init(16u << 20), "Init succeeds");
  CHECK(root->IsInitialized(), "IsInitialized after Init");
  CHECK(!root->Init(16u << 20) && root->GetLastError() == 40, "a second Init fails with code 40");
  root->SetCacheLimit(8u << 20);
  CHECK(!root->SetWorkDirectory(L"relative") && root->GetLastError() == 1,
        "SetWorkDirectory refuses a relative path with code 1");
  CHECK(root->SetWorkDirectory(dir), "SetWorkDirectory takes the scratch directory");

  // A new pack, mounted writable at "pk" below the work directory.
  PackCreateParams params = {};
  params.unitSize = 512;
  params.packType = 1;
  const Path packPath(dir, L"\\a.kaz");
  const uint32_t created = root->CreateKAZFile(packPath, &params, L"pk");
  CHECK(created != 0, "CreateKAZFile creates and mounts a pack");
  CHECK(root->CreateFile(created, L"\\dir\\hello.txt", false, 0, 0), "CreateFile of a file");
  CHECK(root->CreateFile(created, L"\\dir\\sub", true, 0, 0), "CreateFile of a directory");
  CHECK(root->FillFile(created, L"\\dir\\hello.txt", kHello, kHelloSize), "FillFile stores data");
  CHECK(!root->FillFile(created, L"\\dir\\hello.txt", kHello, kHelloSize) &&
            root->GetLastError() == 33,
        "FillFile of a filled file fails with code 33");
  CHECK(root->CreateFile(created, L"\\gone.txt", false, -1, 0), "CreateFile of a second file");
  CHECK(root->FileExists(L"pk\\gone.txt"), "FileExists of a created file");
  CHECK(root->DeleteFile(created, L"\\gone.txt") && !root->FileExists(L"pk\\gone.txt"),
        "DeleteFile removes it");
  // Names Windows would misread, each in a directory of its own, for the copy-out below.
  for (const Misread& m : kMisread) {
    CHECK(root->CreateFile(created, Path(Path(m.directory, L"\\"), Path(m.name, L"\\f.txt")),
                           false, 0, 0) &&
              root->FillFile(created, Path(Path(m.directory, L"\\"), Path(m.name, L"\\f.txt")),
                             kNative, sizeof(kNative) - 1),
          "a pack may hold any name");
  }
  const uint8_t key[3] = {'a', 'b', 'c'};
  CHECK(root->UpdateKey(created, key, 3), "UpdateKey re-keys the pack");
  CHECK(root->Unmount(created), "Unmount of the new pack");
  CHECK(!root->Unmount(created) && root->GetLastError() == 1, "a second Unmount fails with code 1");

  PackInfo packInfo = {};
  CHECK(root->GetKAZInfo(packPath, &packInfo) && packInfo.version == 2 && packInfo.customKey == 1 &&
            packInfo.unitSize == 512,
        "GetKAZInfo reports version 2, the custom key and the unit size");
  CHECK(root->Mount(packPath, L"pk", nullptr, 0, true) == 0, "Mount with the wrong key fails");
  const uint32_t pack = root->Mount(packPath, L"pk", key, 3, true);
  CHECK(pack != 0, "Mount read-only with the new key");

  // Reading, with both GetFileSize overloads by class and by slot number.
  const uint32_t file = root->OpenFile(L"pk\\dir\\hello.txt");
  CHECK(file != 0, "OpenFile of a relative path below the work directory");
  CHECK(root->GetFileSize(file) == static_cast<int32_t>(kHelloSize), "GetFileSize(handle)");
  CHECK(root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(kHelloSize),
        "GetFileSize(path)");
  CHECK(CallSlot<int32_t>(root, 17, file) == static_cast<int32_t>(kHelloSize),
        "slot 17 is GetFileSize(handle)");
  CHECK(CallSlot<int32_t>(root, 18, static_cast<const KAZ_WCHAR*>(L"pk\\dir\\hello.txt")) ==
            static_cast<int32_t>(kHelloSize),
        "slot 18 is GetFileSize(path)");
  CHECK(CallSlot<bool>(root, 3) && CallSlot<int32_t>(root, 25) == root->GetLastError(),
        "slots 3 and 25 are IsInitialized and GetLastError");
  uint32_t got = 0;
  CHECK(root->ReadFile(file, scratchBytes, 5, &got) && got == 5 &&
            host::SameBytes(scratchBytes, kHello, 5),
        "ReadFile of the first five bytes");
  CHECK(root->SeekFile(file, -4, 2) == static_cast<int32_t>(kHelloSize - 4),
        "SeekFile from the end");
  CHECK(root->ReadFile(file, scratchBytes, 100, &got) && got == 4 &&
            host::SameBytes(scratchBytes, kHello + kHelloSize - 4, 4),
        "ReadFile stops at the end");
  CHECK(root->CloseFile(file), "CloseFile");
  CHECK(!root->CloseFile(file) && root->GetLastError() == 1,
        "a second CloseFile fails with code 1");
  CHECK(root->GetFileInfo(L"pk\\dir\\hello.txt", &info) && info.size == kHelloSize &&
            host::Equal(info.name, L"hello.txt") && (info.attributes & 0x10) == 0,
        "GetFileInfo fills FileInfo");
  KAZFindHandle find = root->FindFirstChild(L"pk\\dir", &info);
  CHECK(find != nullptr, "FindFirstChild of a directory");
  int children = 0, sawSub = 0;
  do {
    ++children;
    if (host::Equal(info.name, L"sub") && (info.attributes & 0x10) != 0) ++sawSub;
  } while (root->FindNextChild(find, &info) && children < 10);
  CHECK(children == 2 && sawSub == 1, "FindNextChild lists the file and the subdirectory");
  CHECK(root->FindClose(find), "FindClose");
  root->PreLoad(L"pk\\dir\\hello.txt");

  // A native directory beside the pack at the same mount point: SetPacksFirst decides.
  const Path nativeDir(dir, L"\\native");
  CHECK(CreateDirectoryW(nativeDir, nullptr) != 0, "the native directory is created");
  const Path shadow(dir, L"\\native\\shadow");
  CHECK(CreateDirectoryW(shadow, nullptr) != 0, "the shadowing directory is created");
  const Path shadowFile(dir, L"\\native\\shadow\\hello.txt");
  CHECK(host::WriteWholeFile(shadowFile, kNative, sizeof(kNative) - 1),
        "the shadowing file is written");
  const uint32_t native = root->Mount(nativeDir, L"nat", nullptr, 0, false);
  const uint32_t shadowRoot = root->Mount(shadow, L"pk\\dir", nullptr, 0, true);
  CHECK(native != 0 && shadowRoot != 0, "Mount of native directories");
  root->SetPacksFirst(false);
  CHECK(root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(sizeof(kNative) - 1),
        "SetPacksFirst(false): the native file answers");
  root->SetPacksFirst(true);
  CHECK(root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(kHelloSize),
        "SetPacksFirst(true): the pack answers");
  // A bool argument is its low byte: a caller may leave anything in the rest of the stack slot.
  CallSlot<void>(root, 6, 0xA5A5A500u);
  CHECK(root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(sizeof(kNative) - 1),
        "slot 6 reads false from the low byte of its argument");
  CallSlot<void>(root, 6, 0x5A5A5A01u);
  CHECK(root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(kHelloSize),
        "slot 6 reads true from the low byte of its argument");

  // Copying out of the pack, with the host's callback object.
  {
    CopyRecorder copy;
    CHECK(root->CopyFiles(pack, L"\\dir", native, L"\\out", &copy), "CopyFiles pack to directory");
    CHECK(copy.begins == 1 && copy.total == 1 && copy.lastCopied == 1 && copy.sawHello == 1 &&
              copy.lastSize == kHelloSize && copy.ends == 1 && copy.endResult,
          "CopyFiles calls OnCopyBegin, OnCopyFile and OnCopyEnd with their arguments");
    CHECK(slotZeroCalls == 0, "CopyFiles never calls slot 0 of the callback");
    const Path copied(dir, L"\\native\\out\\hello.txt");
    CHECK(host::ReadWholeFile(copied, scratchBytes, sizeof(scratchBytes)) ==
                  static_cast<long>(kHelloSize) &&
              host::SameBytes(scratchBytes, kHello, kHelloSize),
          "the copy holds the file's content");
    CopyRecorder refused;
    CHECK(!root->CopyFiles(pack, L"\\dir\\hello.txt", native, L"\\out", &refused) &&
              root->GetLastError() == 70 && refused.begins == 1 && refused.ends == 1 &&
              !refused.endResult,
          "CopyFiles onto a directory fails with code 70 and ends with OnCopyEnd(false)");
  }
  slotZeroCalls = 0;

  // Copying those names out is refused with code 1, and nothing reaches the destination.
  for (const Misread& m : kMisread) {
    const bool copied = root->CopyFiles(pack, m.directory, native, m.directory, nullptr);
    CHECK(!copied && root->GetLastError() == 1, m.what);
    CHECK(host::IsEmptyDirectory(Path(nativeDir, m.directory)), m.what);
  }

  // File sets and the access sequence.
  CHECK(root->BeginLoadFileSet(7), "BeginLoadFileSet");
  CHECK(root->OpenFile(L"pk\\dir\\hello.txt") != 0, "OpenFile while recording a file set");
  CHECK(root->EndLoadFileSet(7), "EndLoadFileSet");
  CHECK(!root->EndLoadFileSet(7) && root->GetLastError() == 1,
        "EndLoadFileSet without BeginLoadFileSet fails with code 1");
  const Path sequenceFile(dir, L"\\access.seq");
  CHECK(root->OutputSequenceFile(sequenceFile) && host::Exists(sequenceFile),
        "OutputSequenceFile writes the sequence file");

  // A version-1 pack upgraded with the host's callback object, then read.
  const Path oldPack(dir, L"\\old.kaz");
  const size_t v1Size = host::BuildV1Pack(scratchBytes, kV1Text, sizeof(kV1Text) - 1);
  CHECK(host::WriteWholeFile(oldPack, scratchBytes, static_cast<unsigned long>(v1Size)),
        "the version-1 pack is written");
  {
    UpgradeRecorder upgrade;
    CHECK(root->UpgradeToV2(oldPack, 0, nullptr, 0, &upgrade), "UpgradeToV2");
    const int32_t expected[] = {0, 1, 33, 65, 97, 98, 99, 100};
    bool sameProgress = upgrade.count == 8;
    for (int i = 0; sameProgress && i < 8; ++i) sameProgress = upgrade.percents[i] == expected[i];
    CHECK(upgrade.begins == 1 && sameProgress, "OnUpgradeBegin, then OnUpgradeProgress 0 to 100");
    CHECK(upgrade.messages == 1 && upgrade.lastSuccess && upgrade.lastMessageOk,
          "OnUpgradeMessage(true, \"Upgrade successful.\")");
    CHECK(slotZeroCalls == 0, "UpgradeToV2 never calls slot 0 of the callback");
  }
  const uint32_t upgraded = root->Mount(oldPack, L"old", nullptr, 0, true);
  got = 0;
  const uint32_t v1File = upgraded != 0 ? root->OpenFile(L"old\\dir\\v1.txt") : 0;
  CHECK(v1File != 0 && root->ReadFile(v1File, scratchBytes, 100, &got) &&
            got == sizeof(kV1Text) - 1 && host::SameBytes(scratchBytes, kV1Text, got),
        "the upgraded pack mounts and reads");

  // A second root destroyed through slot 0: its Uninit unmounts the writable pack, which writes
  // the pack's tables back and removes the backup.
  KAZ* second = create();
  CHECK(second != nullptr && second->Init(1u << 20), "a second root");
  const Path secondPack(dir, L"\\b.kaz");
  const Path backup(dir, L"\\b.kaz.KAZ_BAK.tmp");
  const uint32_t writable = second->CreateKAZFile(secondPack, &params, L"b");
  CHECK(writable != 0 && second->CreateFile(writable, L"\\x.txt", false, 0, 0) &&
            second->FillFile(writable, L"\\x.txt", kNative, sizeof(kNative) - 1),
        "the second root writes a pack");
  CHECK(host::Exists(backup), "a pack open for writing has its backup");
  DestroyThroughSlotZero(second);
  CHECK(!host::Exists(backup), "slot 0 with flags 1 ran Uninit: the backup is gone");
  const uint32_t reread = root->Mount(secondPack, L"b", nullptr, 0, true);
  CHECK(reread != 0 && root->GetFileSize(L"b\\x.txt") == static_cast<int32_t>(sizeof(kNative) - 1),
        "the pack the second root wrote mounts and holds its file");

  // The exports beside the table.
  CHECK(!release(nullptr) && root->GetLastError() == 1, "ReleaseKAZ(null) fails with code 1");
  SequencePackSpec toRewrite = {};
  CHECK(!sequence(nullptr, &toRewrite, 1) && root->GetLastError() == 1,
        "SequenceKAZ refuses a null sequence file with code 1");
  for (size_t i = 0; packPath.text[i] != 0; ++i) toRewrite.packPath[i] = packPath.text[i];
  for (int i = 0; i < 3; ++i) toRewrite.keyText[i] = key[i];
  toRewrite.keyLength = 3;
  CHECK(root->Unmount(pack), "Unmount of the read-only pack");
  CHECK(sequence(sequenceFile, &toRewrite, 1), "SequenceKAZ rewrites the pack in access order");
  const uint32_t again = root->Mount(packPath, L"pk", key, 3, true);
  CHECK(again != 0 && root->GetFileSize(L"pk\\dir\\hello.txt") == static_cast<int32_t>(kHelloSize),
        "the rewritten pack mounts and holds its file");
  const uint8_t previousPool = pool(0);
  CHECK(pool(previousPool) == 0, "SetUseMemPool returns the stored byte");

  CHECK(root->Uninit(), "Uninit");
  CHECK(!root->IsInitialized(), "not initialised after Uninit");
  CHECK(release(root), "ReleaseKAZ");
#if !HOST_LINKS_IMPORT_LIBRARY
  FreeLibrary(module);
#endif
#undef CHECK
}

}  // namespace

#if HOST_LINKS_IMPORT_LIBRARY
// What clang's code may refer to without a C runtime: the marker of floating-point use (the
// stack probe, memset and memcpy come from the system DLLs' import libraries).
extern "C" int _fltused = 0;

// KAZ.dll is resolved already; exit (msvcrt.dll's) flushes the output.
extern "C" void HostEntry() {
  host::Tally t;
  Run(t, nullptr);
  if (scratch[0] != 0) t.Check(host::RemoveTree(scratch), "the scratch directory is removed");
  exit(t.Finish());
}
#else
// The path of KAZ.dll is the first argument. A POSIX path (the test driver's, under wine) names
// the same file on drive Z:.
extern "C" int wmain(int argc, wchar_t** argv) {
  host::Tally t;
  if (argc < 2) {
    printf("usage: abi_host KAZ.dll\n");
    return 2;
  }
  static wchar_t dll[300];
  size_t n = 0;
  if (argv[1][0] == L'/') {
    dll[n++] = L'Z';
    dll[n++] = L':';
  }
  for (size_t i = 0; argv[1][i] != 0 && n < 299; ++i) {
    dll[n++] = argv[1][i] == L'/' ? L'\\' : argv[1][i];
  }
  dll[n] = 0;
  Run(t, dll);
  if (scratch[0] != 0) t.Check(host::RemoveTree(scratch), "the scratch directory is removed");
  return t.Finish();
}
#endif
