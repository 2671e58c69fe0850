// POSIX native files, attributes and directory operations.
#if !defined(_WIN32)

#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/codepage.h"

namespace kaz::platform {
namespace {

// Maps Windows-style file operations onto POSIX calls. Paths arrive as UTF-16 with backslashes and
// perhaps a drive letter, and pass through ToNativePath before a system call; an empty result
// means the path is unusable. An open file travels as its descriptor plus one, which is undone
// here, so callers must rule out kNoNativeFile first. Reads and writes loop over short transfers,
// and the directory reader keeps its position in its Impl between calls.
int Fd(NativeFile file) { return static_cast<int>(file) - 1; }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool HasDrivePrefix(const std::u16string& p) {
  return p.size() >= 2 && p[1] == u':' &&
         ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

// Read-only reflects the owner's write bit alone, whoever the caller is. Normal is given only when
// no other attribute applies: mode 0644 gives Normal for a file, mode 0555 gives Directory plus
// ReadOnly for a directory.
uint32_t AttributesOf(const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= kNativeAttrDirectory;
  if ((st.st_mode & S_IWUSR) == 0) a |= kNativeAttrReadOnly;
  return a == 0 ? kNativeAttrNormal : a;
}

// Follows symbolic links, so a dangling link counts as a failure.
bool StatPath(const std::u16string& path, struct stat* st) {
  std::string native = ToNativePath(path);
  return !native.empty() && ::stat(native.c_str(), st) == 0;
}

}  // namespace

std::string ToNativePath(const std::u16string& path) {
  // An embedded terminator would silently name another file.
  if (path.find(u'\0') != std::u16string::npos) return std::string();
  // The drive letter is dropped, so all drives share one tree: "C:\Data\a.txt" becomes
  // "/Data/a.txt". Without a separator after the colon the rest stays relative: "C:a.txt" becomes
  // "a.txt".
  size_t start = HasDrivePrefix(path) ? 2 : 0;
  // A bare "C:" would otherwise leave an empty string, which callers take as an unusable path.
  if (start == 2 && path.size() == 2) return "/";
  std::u16string p(path.begin() + static_cast<std::ptrdiff_t>(start), path.end());
  for (char16_t& c : p) {
    if (c == u'\\') c = u'/';
  }
  return Utf16ToUtf8(p.data(), p.size());
}

bool IsPlainNativeName(const std::u16string&) { return true; }

// No drive letter is added: "/home/a" becomes "\home\a", which ToNativePath turns back into the
// same path.
std::u16string FromNativePath(const std::string& native) {
  std::u16string p = Utf8ToUtf16(native.data(), native.size());
  for (char16_t& c : p) {
    if (c == u'/') c = u'\\';
  }
  return p;
}

NativeFile OpenNativeFile(const std::u16string& path, bool read, bool write, uint32_t disposition) {
  int flags = O_CLOEXEC;
  if (write) {
    flags |= read ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  switch (disposition) {
    // O_EXCL makes the system itself refuse an existing name, so of two creators only one
    // succeeds.
    case kNativeCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kNativeCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kNativeOpenExisting: break;
    default: errno = EINVAL; return kNoNativeFile;
  }
  std::string native = ToNativePath(path);
  if (native.empty()) return kNoNativeFile;
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoNativeFile;
  struct stat st;
  // POSIX lets a directory be opened for reading, so it has to be refused here. The INT_MAX test
  // keeps descriptor plus one within int range for Fd.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || fd >= INT_MAX) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = EISDIR;
    return kNoNativeFile;
  }
  return static_cast<NativeFile>(fd) + 1;
}

namespace {

// Reads until `count` bytes arrived or the file ended; `readSome(buffer, want, doneSoFar)` is one
// system call. Interrupted calls are repeated.
template <typename ReadSome>
bool ReadFully(ReadSome readSome, void* dest, uint32_t count, uint32_t* bytesRead) {
  auto* p = static_cast<uint8_t*>(dest);
  uint32_t done = 0;
  // One call may deliver less than asked, as Linux moves at most about 2 GiB at a time, so the
  // loop asks for the rest.
  while (done < count) {
    ssize_t n = readSome(p + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytesRead = done;
      return false;
    }
    // Zero bytes mean the end of the file. That is still a success, and the caller notices it by a
    // bytesRead below count.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *bytesRead = done;
  return true;
}

}  // namespace

bool ReadNativeFile(NativeFile file, void* dest, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  if (file == kNoNativeFile) return false;
  const int fd = Fd(file);
  return ReadFully([fd](uint8_t* to, uint32_t want, uint32_t) { return ::read(fd, to, want); },
                   dest, count, bytesRead);
}

bool ReadNativeFileAt(NativeFile file, uint64_t offset, void* dest, uint32_t count,
                      uint32_t* bytesRead) {
  *bytesRead = 0;
  // Keeps offset plus count within the signed 64-bit range of off_t, so the sum in the lambda
  // cannot overflow.
  if (file == kNoNativeFile || offset > static_cast<uint64_t>(INT64_MAX) - count) return false;
  const int fd = Fd(file);
  return ReadFully(
      [fd, offset](uint8_t* to, uint32_t want, uint32_t done) {
        // pread leaves the file position alone, so this does not disturb ReadNativeFile or
        // SeekNativeFile on the same handle.
        return ::pread(fd, to, want, static_cast<off_t>(offset + done));
      },
      dest, count, bytesRead);
}

bool WriteNativeFile(NativeFile file, const void* src, uint32_t count, uint32_t* bytesWritten) {
  *bytesWritten = 0;
  if (file == kNoNativeFile) return false;
  const auto* p = static_cast<const uint8_t*>(src);
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(Fd(file), p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytesWritten = done;
      return false;
    }
    // Ends the loop when the system takes no more bytes, which would otherwise repeat forever; the
    // call then reports failure with the count reached.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *bytesWritten = done;
  return done == count;
}

bool SeekNativeFile(NativeFile file, int64_t distance, uint32_t origin, int64_t* newPosition) {
  if (file == kNoNativeFile) return false;
  int whence;
  switch (origin) {
    case kNativeSeekBegin: whence = SEEK_SET; break;
    case kNativeSeekCurrent: whence = SEEK_CUR; break;
    case kNativeSeekEnd: whence = SEEK_END; break;
    default: errno = EINVAL; return false;
  }
  static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
  // Seeking past the end is allowed and does not change the size; a position before the start
  // fails.
  off_t pos = ::lseek(Fd(file), static_cast<off_t>(distance), whence);
  if (pos < 0) return false;
  if (newPosition) *newPosition = static_cast<int64_t>(pos);
  return true;
}

bool TruncateNativeFile(NativeFile file) {
  if (file == kNoNativeFile) return false;
  // The new size is the current position, so callers seek first. A position beyond the end makes
  // the file longer, with zeros in the gap.
  off_t pos = ::lseek(Fd(file), 0, SEEK_CUR);
  if (pos < 0) return false;
  int r;
  do {
    r = ::ftruncate(Fd(file), pos);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool FlushNativeFile(NativeFile file) {
  if (file == kNoNativeFile) return false;
  return ::fsync(Fd(file)) == 0;
}

bool CloseNativeFile(NativeFile file) {
  if (file == kNoNativeFile) return false;
  // Not retried on EINTR: on Linux the descriptor is released either way.
  return ::close(Fd(file)) == 0 || errno == EINTR;
}

uint32_t GetNativeAttributes(const std::u16string& path) {
  struct stat st;
  if (!StatPath(path, &st)) return kNativeAttrInvalid;
  return AttributesOf(st);
}

bool SetNativeAttributes(const std::u16string& path, uint32_t attributes) {
  std::string native = ToNativePath(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
  // Keeps the permission bits and drops the file type, which chmod does not take.
  mode_t mode = st.st_mode & 07777;
  // Setting read-only removes all three write bits, while clearing it gives back only the owner's:
  // 0666 becomes 0444 and then 0644. Other attribute bits are ignored.
  mode_t wanted = (attributes & kNativeAttrReadOnly) ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
                                                     : (mode | S_IWUSR);
  // Changing the mode needs ownership, so a request that changes nothing succeeds for other users
  // too.
  if (wanted == mode) return true;
  return ::chmod(native.c_str(), wanted) == 0;
}

bool GetNativeStatus(const std::u16string& path, NativeStatus* status) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  if (status) {
    status->isDirectory = S_ISDIR(st.st_mode);
    status->attributes = AttributesOf(st);
    status->size = status->isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool NativePathExists(const std::u16string& path) {
  std::string native = ToNativePath(path);
  return !native.empty() && ::access(native.c_str(), F_OK) == 0;
}

bool NativeIsDirectory(const std::u16string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool CreateNativeDirectory(const std::u16string& path) {
  // Creates one level only: a missing parent or an existing name is a failure. The process umask
  // reduces the mode.
  std::string native = ToNativePath(path);
  return !native.empty() && ::mkdir(native.c_str(), 0777) == 0;
}

bool RemoveNativeDirectory(const std::u16string& path) {
  std::string native = ToNativePath(path);
  return !native.empty() && ::rmdir(native.c_str()) == 0;
}

bool RemoveNativeFile(const std::u16string& path) {
  std::string native = ToNativePath(path);
  return !native.empty() && ::unlink(native.c_str()) == 0;
}

bool RenameNativeFile(const std::u16string& from, const std::u16string& to) {
  std::string a = ToNativePath(from);
  std::string b = ToNativePath(to);
  if (a.empty() || b.empty()) return false;
  // The check for an existing target and the rename are one step in the kernel, so a file that
  // appears at the last moment is not overwritten.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors suggest that the flag or the call is unsupported; others, such as
  // EEXIST, are the final answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse to replace by itself: check first.
  struct stat st;
  // lstat does not follow links, so a dangling link at the target also counts as existing.
  if (::lstat(b.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(a.c_str(), b.c_str()) == 0;
}

namespace {

// The directory part of a native path ("." for a bare name, "/" for a file in the root).
std::string NativeDirectoryOf(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The general case would give an empty string for "/a.txt", which cannot be opened as a
  // directory.
  if (slash == 0) return "/";
  return native.substr(0, slash);
}

bool SyncFd(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool SyncNativeDirectory(const std::string& native) {
  // A rename changes the directory, not the file, so the directory itself must be synced for the
  // new name to last.
  const int fd = ::open(NativeDirectoryOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = SyncFd(fd);
  ::close(fd);
  return ok;
}

}  // namespace

bool ReplaceNativeFile(const std::u16string& from, const std::u16string& to) {
  std::string a = ToNativePath(from);
  std::string b = ToNativePath(to);
  if (a.empty() || b.empty()) return false;
  const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The data must reach the disk before the rename; otherwise a power cut could leave the target
  // name on a file with incomplete content.
  const bool flushed = SyncFd(fd);
  ::close(fd);
  if (!flushed) return false;
  // rename swaps the target in one step, so readers see the old file or the new one. It works only
  // within one file system.
  if (::rename(a.c_str(), b.c_str()) != 0) return false;
  // The new name is in place; a failed directory sync only weakens durability across a power cut,
  // so it is reported but cannot be undone.
  return SyncNativeDirectory(b);
}

bool SyncNativeDirectoryOf(const std::u16string& path) {
  std::string native = ToNativePath(path);
  return !native.empty() && SyncNativeDirectory(native);
}

bool GetNativeCurrentDirectory(std::u16string* out) {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    // Only a buffer that is too small is worth another try. Doubling from 4096 reaches the limit
    // of 1 MiB after eight steps.
    if (errno != ERANGE || buf.size() >= (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
  *out = FromNativePath(buf.data());
  return true;
}

bool GetExecutablePath(std::u16string* out) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return false;
    // readlink cuts a long path without an error and adds no terminator, so a completely filled
    // buffer may hold a cut path and is tried again at twice the size.
    if (static_cast<size_t>(n) < buf.size()) {
      *out = FromNativePath(std::string(buf.data(), static_cast<size_t>(n)));
      return true;
    }
    if (buf.size() >= (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

// ToNativePath turns this into "/", the root directory.
const char16_t* DefaultWorkDirectory() { return u"\\"; }

bool NativePathsHaveShares() { return false; }

struct DirectoryReader::Impl {
  DIR* dir = nullptr;
  int stage = 0;  // 0: "." next, 1: ".." next, 2: the system's entries
};

DirectoryReader::DirectoryReader() : impl_(new Impl) {}
DirectoryReader::~DirectoryReader() { Close(); }

bool DirectoryReader::Open(const std::u16string& path) {
  // Lets one reader be used for several directories in turn, without leaking the earlier handle.
  Close();
  std::u16string p = path;
  size_t cut = p.size();
  while (cut > 0 && !IsSeparator(p[cut - 1])) --cut;
  std::u16string last = p.substr(cut);
  // Accepts the Windows search form: "C:\d\*.*" lists "C:\d\". Other patterns are not filters but
  // are taken as part of the directory name.
  if (cut > 0 && (last == u"*" || last == u"*.*")) p.erase(cut);
  std::string native = ToNativePath(p);
  if (native.empty()) return false;
  impl_->dir = ::opendir(native.c_str());
  impl_->stage = 0;
  return impl_->dir != nullptr;
}

bool DirectoryReader::Next(DirectoryEntry* entry) {
  if (impl_->dir == nullptr) return false;
  const char* name = nullptr;
  // The two dot entries are produced here, so they come first whatever order the system uses; the
  // loop below skips the system's own.
  if (impl_->stage < 2) {
    name = impl_->stage == 0 ? "." : "..";
    ++impl_->stage;
  } else {
    for (;;) {
      // readdir returns null both at the end and on an error; with errno cleared, a caller can
      // tell them apart after false.
      errno = 0;
      struct dirent* d = ::readdir(impl_->dir);
      if (d == nullptr) return false;
      if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
      name = d->d_name;
      break;
    }
  }
  entry->name = Utf8ToUtf16(name, std::char_traits<char>::length(name));
  entry->attributes = kNativeAttrNormal;
  entry->size = 0;
  struct stat st;
  int dfd = ::dirfd(impl_->dir);
  // Looks the name up relative to the open directory, so the current directory does not matter.
  // Links are followed first; for a dangling one the link itself is described. If both fail, for
  // example because the file has just been removed, the entry keeps the defaults set above.
  if (::fstatat(dfd, name, &st, 0) == 0 || ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    entry->attributes = AttributesOf(st);
    entry->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  }
  return true;
}

// May be called repeatedly; after it Next returns false until another Open succeeds.
void DirectoryReader::Close() {
  if (impl_->dir != nullptr) ::closedir(impl_->dir);
  impl_->dir = nullptr;
  impl_->stage = 0;
}

bool DirectoryReader::IsOpen() const { return impl_->dir != nullptr; }

}  // namespace kaz::platform

#endif  // !_WIN32
