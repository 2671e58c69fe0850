// The tests' OS helpers on POSIX.
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/file.h"
#include "support/os.h"

namespace kaz::support {

// Each service is a thin layer over POSIX calls, and paths are converted between the library's
// form and native bytes on the way in and out. A child is known by its pid in handle_, where 0
// means none. Start sets it after the fork; Kill and Wait collect the child through Reap and then
// clear it, so a pid that the system may have given to another process is not signalled.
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
  // st_blocks counts units of 512 bytes, so this is the room really taken, not the length in
  // st_size.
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
  // O_EXCL refuses an existing file, so the unlink below can only remove one made here.
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    *why = "cannot create " + native;
    return false;
  }
  uint64_t allocated = 0;
  // A file system that allocates the room shows it at 64 MiB, before the file grows to `size`.
  // Under 1 MiB counts as sparse.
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

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const std::string& test, const char* name, const std::string& value) {
  Kill();
  std::vector<char> self(4096);
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return false;
  self[static_cast<size_t>(n)] = '\0';
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), &filter[0], &disabled[0], nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only standard output is silenced; standard error still reaches the parent's.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, 1);
    ::setenv(name, value.c_str(), 1);
    ::execv(self.data(), argv);
    ::_exit(127);
  }
  // A failed exec is not seen here: that child ends with code 127, which Wait then returns.
  handle_ = static_cast<uintptr_t>(pid);
  return true;
}

namespace {

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and gives -1, as a failed wait does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void ChildProcess::Kill() {
  if (handle_ == 0) return;
  const pid_t pid = static_cast<pid_t>(handle_);
  ::kill(pid, SIGKILL);
  Reap(pid);
  handle_ = 0;
}

int ChildProcess::Wait() {
  if (handle_ == 0) return -1;
  const int code = Reap(static_cast<pid_t>(handle_));
  handle_ = 0;
  return code;
}

void SleepMilliseconds(uint32_t milliseconds) {
  struct timespec delay;
  delay.tv_sec = static_cast<time_t>(milliseconds / 1000);
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // An interrupted nanosleep writes the time left into `delay`, so the next round sleeps only the
  // rest.
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace kaz::support
#endif
