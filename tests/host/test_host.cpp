// A host built from the public header alone. It loads the library by file name at run time,
// resolves the four exports by name and drives a root object through its virtual table.
#include <cstdio>
#include <cstring>
#include <string>

#include "kaz.h"
#include "support/shared_library.h"

namespace {

int failures = 0;
int passes = 0;

// Records a result without stopping the run, so one failed check does not hide later ones.
void Check(bool ok, const char* what) {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/libKAZ.so\n", argv[0]);
    return 2;
  }
  kaz::support::SharedLibrary lib;
  if (!lib.Open(argv[1])) {
    std::fprintf(stderr, "loading failed: %s\n", lib.error().c_str());
    return 1;
  }
  auto create = reinterpret_cast<CreateKAZFn>(lib.Symbol("CreateKAZ"));
  auto release = reinterpret_cast<ReleaseKAZFn>(lib.Symbol("ReleaseKAZ"));
  auto sequence = reinterpret_cast<SequenceKAZFn>(lib.Symbol("SequenceKAZ"));
  auto useMemPool = reinterpret_cast<SetUseMemPoolFn>(lib.Symbol("SetUseMemPool"));
  Check(create && release && sequence && useMemPool, "all four exports resolve by name");
  if (!create || !release) return 1;

  KAZ* root = create();
  Check(root != nullptr, "CreateKAZ returns a root");
  Check(!root->IsInitialized(), "a new root is not initialised");
  Check(root->Init(16u << 20), "Init succeeds");
  Check(root->IsInitialized(), "root is initialised after Init");
  Check(!root->Init(16u << 20) && root->GetLastError() == 40, "second Init fails with code 40");

  const KAZ_WCHAR relative[] = KAZ_TEXT("data");
  Check(!root->SetWorkDirectory(relative) && root->GetLastError() == 1,
        "relative work directory is refused with code 1");
  const KAZ_WCHAR absolute[] = KAZ_TEXT("\\tmp\\");
  Check(root->SetWorkDirectory(absolute), "absolute work directory is accepted");
  root->SetPacksFirst(false);
  root->SetCacheLimit(1u << 20);

  Check(root->Uninit(), "Uninit succeeds");
  Check(!root->Uninit() && root->GetLastError() == 41, "second Uninit fails with code 41");
  Check(release(root), "ReleaseKAZ releases the root");
  Check(!release(nullptr), "ReleaseKAZ(null) fails");

  uint8_t previous = useMemPool(0);
  Check(previous == 0, "SetUseMemPool returns the stored byte");
  Check(useMemPool(0x101) == 1, "SetUseMemPool uses the low byte");

  lib.Close();
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
