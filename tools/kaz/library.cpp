/*
 * Picks a path for the KAZ library, loads it and wraps one root object made by it. The path choice
 * and the debug setting come first, then Library::Load fills the entry points, and Root::Start
 * uses them to create and initialise the object. Root keeps a reference to the Library, which
 * therefore has to outlive it.
 */
#include "library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_names.h"

namespace kaztool {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableDirectory() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

std::string ChooseLibraryPath(const ParsedArgs& args) {
  if (args.Has("lib")) return args.Value("lib");
  if (const char* env = std::getenv("KAZ_LIBRARY"); env != nullptr && *env != 0) return env;
  const std::string dir = ExecutableDirectory();
  if (!dir.empty()) {
    // For /opt/kaz/bin/kaz this tries libKAZ.so in /opt/kaz/bin, then /opt/kaz, then /opt/kaz/lib.
    // Only these candidates are tested for existence; a path from --lib or the environment is
    // returned as given, and a wrong one fails in Load.
    for (const char* relative : {"/libKAZ.so", "/../libKAZ.so", "/../lib/libKAZ.so"}) {
      const std::string candidate = dir + relative;
      if (IsFile(candidate)) return candidate;
    }
  }
#ifdef KAZ_DEFAULT_LIBRARY
  return KAZ_DEFAULT_LIBRARY;
#else
  // A name without a slash makes dlopen search the system's library paths.
  return "libKAZ.so";
#endif
}

void ConfigureDebugOutput(bool verbose) {
  const char* current = std::getenv("KAZ_DEBUG_OUTPUT");
  // An empty value or "off" names no file, so `verbose` decides in those cases.
  const bool toFile = current != nullptr && *current != 0 && std::strcmp(current, "off") != 0;
  if (toFile) return;
  if (verbose) {
    ::unsetenv("KAZ_DEBUG_OUTPUT");
  } else {
    ::setenv("KAZ_DEBUG_OUTPUT", "off", 1);
  }
}

// The library stays loaded until the process ends: the tool exits right after its command, and
// the library keeps process-wide objects (its log's lock, the pool) for the life of the process.
Library::~Library() = default;

bool Library::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a command.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = path + ": cannot load the library: " + (why != nullptr ? why : "unknown error");
    return false;
  }
  create = reinterpret_cast<CreateKAZFn>(::dlsym(handle, "CreateKAZ"));
  release = reinterpret_cast<ReleaseKAZFn>(::dlsym(handle, "ReleaseKAZ"));
  sequence = reinterpret_cast<SequenceKAZFn>(::dlsym(handle, "SequenceKAZ"));
  useMemPool = reinterpret_cast<SetUseMemPoolFn>(::dlsym(handle, "SetUseMemPool"));
  // The entry points are taken all or none: one missing symbol clears the others too, so no
  // pointer into the closed library remains.
  if (create == nullptr || release == nullptr || sequence == nullptr || useMemPool == nullptr) {
    *error = path + ": not a KAZ library (the entry points are missing)";
    create = nullptr;
    release = nullptr;
    sequence = nullptr;
    useMemPool = nullptr;
    ::dlclose(handle);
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
