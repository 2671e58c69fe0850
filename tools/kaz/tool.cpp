#include "tool.h"

#include "error_names.h"
#include "text.h"
#include "system.h"

namespace kaztool {

namespace {

void WriteAllStderr(const std::string& text) { sys::WriteStderr(text); }

}  // namespace

// The root was built from the library object, so it must be released first.
Context::~Context() {
  progress_.Clear();
  root_.reset();
  library_.reset();
}

Library* Context::library() {
  if (library_ != nullptr) return library_.get();
  // Held locally until Load succeeds, so library_ is never set to an object that failed to load.
  std::unique_ptr<Library> library(new Library());
  std::string error;
  if (!library->Load(libraryPath_, &error)) {
    Error("", error);
    return nullptr;
  }
  Verbose("library " + libraryPath_);
  library_ = std::move(library);
  return library_.get();
}

Root* Context::root() {
  if (root_ != nullptr) return root_.get();
  Library* lib = library();
  if (lib == nullptr) return nullptr;
  std::unique_ptr<Root> root(new Root(*lib));
  std::string error;
  if (!root->Start(&error)) {
    Error("", error);
    return nullptr;
  }
  root_ = std::move(root);
  return root_.get();
}

void Context::Error(const std::string& file, const std::string& what) {
  progress_.Clear();
  std::string line = "kaz " + command_ + ": ";
  if (!file.empty()) line += file + ": ";
  WriteAllStderr(EscapeControlsInMessage(line + what) + "\n");
}

void Context::LibraryError(const std::string& file, const std::string& what, int32_t code) {
  Error(file, what + " (" + CodeText(code) + ")");
}

bool Context::LibraryPath(const std::string& native, std::u16string* out) {
  std::string error;
  if (NativeToLibraryPath(native, out, &error)) return true;
  Error(native, error);
  return false;
}

int Context::Usage(const std::string& what) {
  progress_.Clear();
  WriteAllStderr(EscapeControlsInMessage("kaz " + command_ + ": " + what) + "\nTry 'kaz " + command_ + " --help'.\n");
  return kExitUsage;
}

void Context::Verbose(const std::string& what) {
  if (!verbose_) return;
  progress_.Clear();
  WriteAllStderr(EscapeControlsInMessage("kaz " + command_ + ": " + what) + "\n");
}

// On success *exitCode is left alone. A usage error yields 2 through Usage, which also prints the
// hint, while a failure to obtain the key yields 1.
bool Context::Key(const KeySource& source, PackKey* key, int* exitCode) {
  std::string error;
  switch (ReadPackKey(args_, source, key, &error)) {
    case KeyResult::kOk:
      return true;
    case KeyResult::kUsageError:
      *exitCode = Usage(error);
      return false;
    case KeyResult::kFailure:
      Error("", error);
      *exitCode = kExitFailure;
      return false;
  }
  return false;
}

}  // namespace kaztool
