// Loading libKAZ.so at run time and holding one root object of it, as any host does.
#pragma once

#include <string>

#include "args.h"
#include "kaz.h"

namespace kaztool {

// Where the library is taken from: --lib PATH, else $KAZ_LIBRARY, else libKAZ.so beside the
// kaz executable, one folder up (as the build places it) or in ../lib (as an install does), else
// libKAZ.so.1 from the system's search path.
std::string ChooseLibraryPath(const ParsedArgs& args);

// Sets the library's diagnostic output before it is loaded: without `verbose` the lines are
// switched off (KAZ_DEBUG_OUTPUT=off) unless the user directs them to a file; with `verbose`
// they go to standard error (or to the file the user named).
void ConfigureDebugOutput(bool verbose);

// The loaded library and its four entry points. Non-copyable; the library stays loaded until
// the process ends.
class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at `path` and resolves the entry points. On failure returns false with a
  // message in *error and leaves the object unloaded.
  bool Load(const std::string& path, std::string* error);

  CreateKAZFn create = nullptr;
  ReleaseKAZFn release = nullptr;
  SequenceKAZFn sequence = nullptr;
  SetUseMemPoolFn useMemPool = nullptr;

 private:
  void* handle_ = nullptr;
};

// One initialised root object. Uninitialises and releases it at destruction, which also
// unmounts (and so writes back) every pack still mounted.
class Root {
 public:
  explicit Root(const Library& library) : library_(library) {}
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // CreateKAZ and Init. On failure returns false with a message in *error.
  bool Start(std::string* error);

  KAZ* operator->() const { return root_; }
  KAZ* get() const { return root_; }
  int32_t LastError() const { return root_->GetLastError(); }

 private:
  const Library& library_;
  KAZ* root_ = nullptr;
};

}  // namespace kaztool
