// A small host: loads the library at run time, creates a root, initialises it, reports what the
// root says and shuts it down again.
#include <dlfcn.h>

#include <cstdio>

#include "kaz.h"

int main(int argc, char** argv) {
  const char* library = argc > 1 ? argv[1] : KAZ_DEFAULT_LIBRARY;
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
    return 1;
  }
  auto create = reinterpret_cast<CreateKAZFn>(dlsym(lib, "CreateKAZ"));
  auto release = reinterpret_cast<ReleaseKAZFn>(dlsym(lib, "ReleaseKAZ"));
  if (!create || !release) {
    std::fprintf(stderr, "%s does not export the KAZ entry points\n", library);
    return 1;
  }
  KAZ* root = create();
  if (!root) {
    std::fprintf(stderr, "CreateKAZ failed\n");
    return 1;
  }
  const bool initialized = root->Init(52428800);
  std::printf("Init: %s (code %d)\n", initialized ? "ok" : "failed", root->GetLastError());
  const bool uninitialized = root->Uninit();
  std::printf("Uninit: %s (code %d)\n", uninitialized ? "ok" : "failed", root->GetLastError());
  release(root);
  dlclose(lib);
  return initialized && uninitialized ? 0 : 1;
}
