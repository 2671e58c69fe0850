// The few operating-system services the tests use directly, with one implementation for POSIX
// (os_posix.cpp) and one for Windows (os_win32.cpp), so a test file runs on both.
#pragma once

#include <cstdint>
#include <string>

namespace kaz::support {

// The file name suffix of executables: "" on POSIX, ".exe" on Windows.
extern const char* const kExecutableSuffix;

// Sets the environment variable `name` to `value` (an empty text is kept as a set, empty
// value), or removes it when `value` is null. What the library reads through its platform layer
// sees the change. False when the system refuses.
bool SetEnvironment(const char* name, const char* value);

// Sets (or removes) an environment variable for one scope and restores the previous state.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The process's current directory in the library's Windows form, read directly from the
// system (not through the library's platform layer). False when it cannot be read.
bool CurrentDirectory(std::u16string* out);
// Changes the current directory to a path in the library's Windows form.
bool ChangeDirectory(const std::u16string& path);

// Makes a directory the current directory for one scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::u16string& path);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;
  bool ok() const { return ok_; }

 private:
  std::u16string saved_;
  bool ok_ = false;
};

// Makes `path` (Windows form) a new file of `size` bytes without writing any of them, so that it
// takes next to no room where the file system keeps such files sparse (on Windows the file is
// marked sparse first). It probes with a small size before growing the file to `size`: false,
// with the reason in *why and no file left behind, when the file cannot be made or its system
// allocates the room.
bool MakeSparseFile(const std::u16string& path, uint64_t size, std::string* why);

// The most physical memory the process has held so far (its peak resident set / working set),
// in bytes; 0 when the system cannot tell.
uint64_t PeakMemoryBytes();

// The running test program started again as a child process that runs one test, `test`
// ("Suite.DISABLED_Name": the child's body is a disabled test, run only on request), with the
// environment variable `name` set to `value` in the child alone. The child may be ended with Kill
// (SIGKILL, TerminateProcess), as a crash ends a process. Destroying the object kills a child
// still running and waits for it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::string& test, const char* name, const std::string& value);
  // Ends the child at once and waits until it is gone (its handles closed by the system).
  void Kill();
  // Waits for the child to end by itself; its exit code, or -1.
  int Wait();
  bool running() const { return handle_ != 0; }

 private:
  uintptr_t handle_ = 0;  // pid (POSIX) or process HANDLE (Windows)
};

// Sleeps for `milliseconds`.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace kaz::support
