// The platform-neutral parts of the tests' OS helpers.
#include "support/os.h"

#include "platform/env.h"

namespace kaz::support {

// Each class saves the old state when it is built and puts it back when it is destroyed, so nested
// scopes unwind in reverse order; a directory is restored only if the change worked.
ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  had_ = platform::GetEnvironmentValue(name, &old_);
  SetEnvironment(name, value);
}

ScopedEnvironment::~ScopedEnvironment() { SetEnvironment(name_.c_str(), had_ ? old_.c_str() : nullptr); }

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::u16string& path) {
  if (CurrentDirectory(&saved_)) ok_ = ChangeDirectory(path);
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
  if (ok_) ChangeDirectory(saved_);
}

}  // namespace kaz::support
