// A small host: loads the library at run time, creates a root, initialises it, reports what the
// root says and shuts it down again.
#include <cstdio>
#include <string>
#include <vector>

#include "kaz.h"
#include "kaz/system.h"

int main(int argc, char** argv) {
  namespace sys = kaztool::sys;
#ifdef KAZ_DEFAULT_LIBRARY
  const std::string fallback = KAZ_DEFAULT_LIBRARY;
#else
  // The build puts the library one folder above the tools.
  const std::string fallback = sys::ExecutableDirectory() + "/../" + sys::kLibraryFileName;
#endif
  const std::vector<std::string> args = sys::Arguments(argc, argv);
  const std::string library = args.size() > 1 ? args[1] : fallback;
  std::string error;
  void* lib = sys::OpenLibrary(library, &error);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), error.c_str());
    return 1;
  }
  auto create = reinterpret_cast<CreateKAZFn>(sys::LibrarySymbol(lib, "CreateKAZ"));
  auto release = reinterpret_cast<ReleaseKAZFn>(sys::LibrarySymbol(lib, "ReleaseKAZ"));
  if (!create || !release) {
    std::fprintf(stderr, "%s does not export the KAZ entry points\n", library.c_str());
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
  sys::CloseLibrary(lib);
  return initialized && uninitialized ? 0 : 1;
}
