// The kaz tool's system services on POSIX.
#if !defined(_WIN32)
#include "system.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kaztool::sys {

const char* const kLibraryFileName = "libKAZ.so";
const char* const kInstalledLibraryName = "libKAZ.so.1";  // its SONAME

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void UseBinaryStandardStreams() {}

bool Status(const std::string& path, bool follow, PathStatus* status, std::string* error) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return false;
  }
  status->isDirectory = S_ISDIR(st.st_mode);
  status->isRegular = S_ISREG(st.st_mode);
  status->isLink = S_ISLNK(st.st_mode);
  status->size = status->isRegular ? static_cast<uint64_t>(st.st_size) : 0;
  status->volume = static_cast<uint64_t>(st.st_dev);
  status->fileId = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool ListDirectory(const std::string& dir, std::vector<std::string>* names, std::string* error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const int readErrno = errno;
  ::closedir(d);
  if (readErrno != 0) {
    *error = std::strerror(readErrno);
    return false;
  }
  return true;
}

bool MakeDirectory(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  const int why = errno;
  struct stat st {};
  if (why == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = std::strerror(why);
  return false;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool MoveOver(const std::string& from, const std::string& to, std::string* error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  *error = std::strerror(errno);
  return false;
}

namespace {

bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  ::close(fd);
  return r == 0;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool MoveIntoPlace(const std::string& from, const std::string& to, bool* exists, std::string* error) {
  *exists = false;
  if (!SyncPath(from, O_RDONLY)) {
    *error = std::strerror(errno);
    return false;
  }
  // A hard link never replaces its target; a file system without links gets a checked rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
  } else if (errno == EEXIST) {
    *exists = true;
    *error = std::strerror(errno);
    return false;
  } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV || errno == EMLINK) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
      *exists = true;
      *error = std::strerror(EEXIST);
      return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      *error = std::strerror(errno);
      return false;
    }
  } else {
    *error = std::strerror(errno);
    return false;
  }
  SyncPath(DirectoryOf(to), O_RDONLY | O_DIRECTORY);  // the name is in place either way
  return true;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessAlive(uint32_t pid) {
  // 0 and negative values would name process groups.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void KillSelf() {
  ::raise(SIGKILL);
  ::_exit(137);
}

bool RealPath(const std::string& path, std::string* out) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  *out = resolved;
  return true;
}

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool IsSeparator(char c) { return c == '/'; }

bool LibraryForm(const std::string& native, std::string* out, std::string* error) {
  std::string absolute = native;
  if (!IsAbsolutePath(native)) {
    std::vector<char> buffer(4096);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      *error = "cannot read the current directory";
      return false;
    }
    absolute = std::string(buffer.data());
    if (absolute.empty() || absolute.back() != '/') absolute.push_back('/');
    absolute += native;
  }
  for (char& c : absolute) {
    if (c == '/') c = '\\';
  }
  *out = absolute;
  return true;
}

std::string ExecutableDirectory() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

File::~File() {
  std::string ignored;
  Close(&ignored);
}

bool File::OpenForReading(const std::string& path, std::string* error) {
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_ < 0) *error = std::strerror(errno);
  return handle_ >= 0;
}

bool File::OpenForUpdate(const std::string& path, std::string* error) {
  handle_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (handle_ < 0) *error = std::strerror(errno);
  return handle_ >= 0;
}

bool File::Create(const std::string& path, std::string* error, const File* permissionsOf) {
  mode_t mode = 0644;
  struct stat st {};
  if (permissionsOf != nullptr && ::fstat(static_cast<int>(permissionsOf->handle_), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (handle_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // The bits copied exactly, past the umask that open applied.
  if (permissionsOf != nullptr) ::fchmod(static_cast<int>(handle_), mode);
  return true;
}

bool File::Read(void* dest, size_t size, size_t* got, std::string* error) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), dest, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      *got = 0;
      return false;
    }
    *got = static_cast<size_t>(n);
    return true;
  }
}

namespace {

bool WriteAllToFd(int fd, const void* src, size_t size, std::string* error) {
  const auto* p = static_cast<const uint8_t*>(src);
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, p + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error != nullptr) *error = std::strerror(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool File::WriteAll(const void* src, size_t size, std::string* error) {
  return WriteAllToFd(static_cast<int>(handle_), src, size, error);
}

bool File::Sync(std::string* error) {
  if (::fsync(static_cast<int>(handle_)) == 0) return true;
  *error = std::strerror(errno);
  return false;
}

bool File::Close(std::string* error) {
  if (handle_ < 0) return true;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::close(fd) == 0) return true;
  *error = std::strerror(errno);
  return false;
}

FileLock::~FileLock() { Release(); }

bool FileLock::Create(const std::string& path, bool* exists, std::string* error) {
  Release();
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *exists = errno == EEXIST;
    *error = std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

bool FileLock::TakeOver(const std::string& path) {
  Release();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

void FileLock::Release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor lets go of the lock
  handle_ = -1;
}

bool WriteStdout(const void* data, size_t size, std::string* error) {
  return WriteAllToFd(STDOUT_FILENO, data, size, error);
}

void WriteStderr(const std::string& text) { WriteAllToFd(STDERR_FILENO, text.data(), text.size(), nullptr); }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StderrColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void StartWriteback(const std::string& path) {
#if defined(__linux__)
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
#else
  (void)path;
#endif
}

bool GetEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

void SetEnv(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

void* OpenLibrary(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : "unknown error";
  }
  return handle;
}

void* LibrarySymbol(void* library, const char* name) { return ::dlsym(library, name); }

void CloseLibrary(void* library) { ::dlclose(library); }

}  // namespace kaztool::sys
#endif  // !_WIN32
