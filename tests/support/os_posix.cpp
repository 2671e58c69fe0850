// The tests' OS helpers on POSIX.
#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/file.h"
#include "support/os.h"

namespace kaz::support {

const char* const kExecutableSuffix = "";

bool SetEnvironment(const char* name, const char* value) {
  return (value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name)) == 0;
}

bool CurrentDirectory(std::u16string* out) {
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return false;
  *out = platform::FromNativePath(buffer.data());
  return true;
}

bool ChangeDirectory(const std::u16string& path) { return ::chdir(platform::ToNativePath(path).c_str()) == 0; }

uint64_t PeakMemoryBytes() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

}  // namespace kaz::support
#endif
