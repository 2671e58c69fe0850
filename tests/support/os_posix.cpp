// The tests' OS helpers on POSIX.
#if !defined(_WIN32)
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

namespace {

// What the file system holds for the open file, in bytes.
bool AllocatedBytes(int fd, uint64_t* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *out = static_cast<uint64_t>(st.st_blocks) * 512;
  return true;
}

}  // namespace

bool MakeSparseFile(const std::u16string& path, uint64_t size, std::string* why) {
  constexpr uint64_t kProbe = 64ull << 20;
  constexpr uint64_t kMostAllocated = 1ull << 20;
  const std::string native = platform::ToNativePath(path);
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    *why = "cannot create " + native;
    return false;
  }
  uint64_t allocated = 0;
  bool ok = ::ftruncate(fd, static_cast<off_t>(kProbe)) == 0 && AllocatedBytes(fd, &allocated) &&
            allocated < kMostAllocated;
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0 && AllocatedBytes(fd, &allocated) &&
       allocated < kMostAllocated;
  ::close(fd);
  if (!ok) {
    ::unlink(native.c_str());
    *why = "the file system of " + native + " does not keep a file of unwritten bytes sparse";
  }
  return ok;
}

uint64_t PeakMemoryBytes() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

}  // namespace kaz::support
#endif
