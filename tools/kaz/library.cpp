#include "library.h"

#include <cstring>
#include <vector>

#include "error_names.h"
#include "system.h"

namespace kaztool {

namespace {

bool IsFile(const std::string& path) {
  sys::PathStatus st;
  return sys::Status(path, true, &st, nullptr) && st.isRegular;
}

}  // namespace

std::string ChooseLibraryPath(const ParsedArgs& args) {
  if (args.Has("lib")) return args.Value("lib");
  if (std::string env; sys::GetEnv("KAZ_LIBRARY", &env) && !env.empty()) return env;
  const std::string dir = sys::ExecutableDirectory();
  if (!dir.empty()) {
    for (const char* relative : {"/", "/../", "/../lib/"}) {
      const std::string candidate = dir + relative + sys::kLibraryFileName;
      if (IsFile(candidate)) return candidate;
    }
  }
  // An installed library in the system's search path.
  return sys::kInstalledLibraryName;
}

void ConfigureDebugOutput(bool verbose) {
  std::string current;
  const bool toFile = sys::GetEnv("KAZ_DEBUG_OUTPUT", &current) && !current.empty() && current != "off";
  if (toFile) return;
  sys::SetEnv("KAZ_DEBUG_OUTPUT", verbose ? nullptr : "off");
}

// The library stays loaded until the process ends: the tool exits right after its command, and
// the library keeps process-wide objects (its log's lock, the pool) for the life of the process.
Library::~Library() = default;

bool Library::Load(const std::string& path, std::string* error) {
  std::string why;
  void* handle = sys::OpenLibrary(path, &why);
  if (handle == nullptr) {
    *error = path + ": cannot load the library: " + why;
    return false;
  }
  create = reinterpret_cast<CreateKAZFn>(sys::LibrarySymbol(handle, "CreateKAZ"));
  release = reinterpret_cast<ReleaseKAZFn>(sys::LibrarySymbol(handle, "ReleaseKAZ"));
  sequence = reinterpret_cast<SequenceKAZFn>(sys::LibrarySymbol(handle, "SequenceKAZ"));
  useMemPool = reinterpret_cast<SetUseMemPoolFn>(sys::LibrarySymbol(handle, "SetUseMemPool"));
  if (create == nullptr || release == nullptr || sequence == nullptr || useMemPool == nullptr) {
    *error = path + ": not a KAZ library (the entry points are missing)";
    create = nullptr;
    release = nullptr;
    sequence = nullptr;
    useMemPool = nullptr;
    sys::CloseLibrary(handle);
    return false;
  }
  handle_ = handle;
  return true;
}

Root::~Root() {
  if (root_ == nullptr) return;
  // Uninit needs the object alive, so release comes last. After a failed Start the pointer is null
  // and nothing is left to do here.
  if (root_->IsInitialized()) root_->Uninit();
  library_.release(root_);
}

// Has to succeed before `->` or LastError is used, as both work on root_ without a null check.
bool Root::Start(std::string* error) {
  root_ = library_.create();
  if (root_ == nullptr) {
    *error = "CreateKAZ failed";
    return false;
  }
  // The library's default cache limit: decoded pages of read-only packs up to 50 MiB.
  if (!root_->Init(52428800u)) {
    *error = "cannot initialise the library (" + CodeText(root_->GetLastError()) + ")";
    // The error code has already been read from the object, which is gone after this call.
    // Clearing root_ keeps the destructor from releasing it twice.
    library_.release(root_);
    root_ = nullptr;
    return false;
  }
  return true;
}

}  // namespace kaztool
