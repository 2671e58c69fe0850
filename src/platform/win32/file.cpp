// Windows native files, attributes and directory operations.
#if defined(_WIN32)

#include "platform/file.h"

#include <vector>

#include "platform/codepage.h"
#include "platform/win32/windows_api.h"

namespace kaz::platform {
namespace {

using win32::FromWide;
using win32::Wide;

// Carries file, attribute and directory operations over to the wide-character Win32 calls. Paths
// arrive as UTF-16 and go through ApiPath before the system sees them, while open files travel as
// the integer NativeFile and are turned back into handles by Handle. Reads and writes loop until
// the request is met, the data ends or a call fails. DirectoryReader keeps its search in Impl:
// Open starts it, Next hands out one entry at a time, and Close or the destructor ends it.
static_assert(sizeof(HANDLE) == sizeof(NativeFile), "a file handle fits a NativeFile");

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file)); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The path as the API takes it; false for a path with an embedded terminator, which would
// silently name another file.
bool ApiPath(const std::u16string& path, std::wstring* out) {
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
  *out = Wide(path);
  return true;
}

// An empty mask becomes kNativeAttrNormal, so callers do not have to treat 0 as a special case.
uint32_t AttributesOf(DWORD attributes) {
  return attributes == 0 ? kNativeAttrNormal : static_cast<uint32_t>(attributes);
}

// Reads until `count` bytes arrived or the file ended. `offset` null: at the file's position.
bool ReadFully(HANDLE h, const uint64_t* offset, void* dest, uint32_t count, uint32_t* bytesRead) {
  auto* p = static_cast<uint8_t*>(dest);
  uint32_t done = 0;
  bool ok = true;
  // Each round asks only for what is still missing, behind the bytes already stored. A count of 0
  // makes no system call and succeeds.
  while (done < count) {
    DWORD n = 0;
    BOOL r;
    if (offset != nullptr) {
      OVERLAPPED at = {};
      // The 64-bit position is split into two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
      const uint64_t where = *offset + done;
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
      r = ::ReadFile(h, p + done, count - done, &n, &at);
      // A positioned read that starts at or after the end reports the end as an error.
      if (!r && ::GetLastError() == ERROR_HANDLE_EOF) break;
    } else {
      r = ::ReadFile(h, p + done, count - done, &n, nullptr);
    }
    if (!r) {
      // Bytes that arrived before the error are still reported through `bytesRead`.
      ok = false;
      break;
    }
    // Success with no bytes is the end of the file. The result stays true, so callers recognise
    // the end by a short count.
    if (n == 0) break;
    done += n;
  }
  *bytesRead = done;
  return ok;
}

}  // namespace

std::string ToNativePath(const std::u16string& path) {
  // The empty string stands for refusal here: a C string would end at the terminator and name
  // another path.
  if (path.find(u'\0') != std::u16string::npos) return std::string();
  return Utf16ToUtf8(path.data(), path.size());
}

std::u16string FromNativePath(const std::string& native) { return Utf8ToUtf16(native.data(), native.size()); }

bool IsPlainNativeName(const std::u16string& name) {
  // An empty name passes this test; as a path it is refused by ApiPath.
  if (name.empty()) return true;
  // A colon would select a drive or an alternate data stream instead of a plain file.
  if (name.find(u':') != std::u16string::npos) return false;
  // Win32 drops trailing dots and blanks, so "a.txt." would open "a.txt".
  if (name.back() == u'.' || name.back() == u' ') return false;
  // The device names are reserved whatever follows a dot, and with blanks before it.
  std::u16string base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  // Folding ASCII is enough for the comparisons below: "nul .txt" has been cut to "nul " and
  // trimmed to "nul", and is now refused as "NUL".
  for (char16_t& c : base) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL" || base == u"CONIN$" ||
      base == u"CONOUT$") {
    return false;
  }
  // Only four-character names qualify, so "COM1.txt" is refused while "COM10" passes.
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
    const char16_t digit = base[3];
    // COM0 to COM9 and LPT0 to LPT9; superscript one to three count as digits here too.
    if ((digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3') {
      return false;
    }
  }
  return true;
}

NativeFile OpenNativeFile(const std::u16string& path, bool read, bool write, uint32_t disposition) {
  // The value goes to CreateFileW unchanged, so the three accepted constants must carry the Win32
  // numbers.
  if (disposition != kNativeCreateNew && disposition != kNativeCreateAlways && disposition != kNativeOpenExisting) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kNoNativeFile;
  }
  std::wstring p;
  if (!ApiPath(path, &p)) return kNoNativeFile;
  DWORD access = 0;
  if (read) access |= GENERIC_READ;
  if (write) access |= GENERIC_WRITE;
  // Every open shares reading only: readers coexist, and nobody writes to a file behind the back
  // of another opener (a pack open for writing is its writer's alone).
  HANDLE h = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return kNoNativeFile;
  return static_cast<NativeFile>(reinterpret_cast<uintptr_t>(h));
}

bool ReadNativeFile(NativeFile file, void* dest, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  if (file == kNoNativeFile) return false;
  return ReadFully(Handle(file), nullptr, dest, count, bytesRead);
}

bool ReadNativeFileAt(NativeFile file, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  // Keeps offset + count within INT64_MAX, so the position computed in ReadFully cannot overflow.
  // The subtraction cannot go below zero because count has only 32 bits.
  if (file == kNoNativeFile || offset > static_cast<uint64_t>(INT64_MAX) - count) return false;
  HANDLE h = Handle(file);
  // A positioned read on a synchronous handle also moves its position: it is put back.
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position = {};
  // A move by zero from the current position changes nothing and reports where the file stands. A
  // handle that cannot seek fails here, before anything is read.
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return false;
  const bool ok = ReadFully(h, &offset, dest, count, bytesRead);
  // Done after a failed read as well. If the position cannot be put back the call fails even
  // though the data arrived, because the next sequential read would start at the wrong place.
  const bool restored = ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN) != 0;
  return ok && restored;
}

bool WriteNativeFile(NativeFile file, const void* src, uint32_t count, uint32_t* bytesWritten) {
  *bytesWritten = 0;
  if (file == kNoNativeFile) return false;
  const auto* p = static_cast<const uint8_t*>(src);
  uint32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!::WriteFile(Handle(file), p + done, count - done, &n, nullptr)) break;
    if (n == 0) break;
    done += n;
  }
  *bytesWritten = done;
  // Unlike a short read, a short write is a failure; `bytesWritten` tells how much went out before
  // it.
  return done == count;
}

bool SeekNativeFile(NativeFile file, int64_t distance, uint32_t origin, int64_t* newPosition) {
  if (file == kNoNativeFile) return false;
  DWORD method;
  switch (origin) {
    case kNativeSeekBegin: method = FILE_BEGIN; break;
    case kNativeSeekCurrent: method = FILE_CURRENT; break;
    case kNativeSeekEnd: method = FILE_END; break;
    default: ::SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  LARGE_INTEGER move;
  move.QuadPart = distance;
  LARGE_INTEGER result = {};
  // A result before the start fails with ERROR_NEGATIVE_SEEK and leaves the position alone.
  if (!::SetFilePointerEx(Handle(file), move, &result, method)) return false;
  if (newPosition) *newPosition = result.QuadPart;
  return true;
}

// Cuts or extends the file at its current position, so callers seek to the wanted size first.
bool TruncateNativeFile(NativeFile file) {
  return file != kNoNativeFile && ::SetEndOfFile(Handle(file)) != 0;
}

// FlushFileBuffers needs a handle with write access, so this fails on a file opened only for
// reading.
bool FlushNativeFile(NativeFile file) {
  return file != kNoNativeFile && ::FlushFileBuffers(Handle(file)) != 0;
}

bool CloseNativeFile(NativeFile file) {
  return file != kNoNativeFile && ::CloseHandle(Handle(file)) != 0;
}

uint32_t GetNativeAttributes(const std::u16string& path) {
  std::wstring p;
  if (!ApiPath(path, &p)) return kNativeAttrInvalid;
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return kNativeAttrInvalid;
  return AttributesOf(a);
}

bool SetNativeAttributes(const std::u16string& path, uint32_t attributes) {
  std::wstring p;
  return ApiPath(path, &p) && ::SetFileAttributesW(p.c_str(), attributes) != 0;
}

bool GetNativeStatus(const std::u16string& path, NativeStatus* status) {
  std::wstring p;
  WIN32_FILE_ATTRIBUTE_DATA data;
  // Fetches attributes and size without opening the file, so it works while another opener denies
  // sharing. With a null `status` the call is a plain test of existence.
  if (!ApiPath(path, &p) || !::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return false;
  if (status) {
    status->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status->attributes = AttributesOf(data.dwFileAttributes);
    // The size comes in two halves: high 1 and low 5 make 4294967301. Directories report 0.
    status->size = status->isDirectory ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  return true;
}

// Also false when the attributes cannot be read for another reason, such as a denied access.
bool NativePathExists(const std::u16string& path) { return GetNativeAttributes(path) != kNativeAttrInvalid; }

bool NativeIsDirectory(const std::u16string& path) {
  const uint32_t a = GetNativeAttributes(path);
  return a != kNativeAttrInvalid && (a & kNativeAttrDirectory) != 0;
}

bool CreateNativeDirectory(const std::u16string& path) {
  std::wstring p;
  return ApiPath(path, &p) && ::CreateDirectoryW(p.c_str(), nullptr) != 0;
}

// RemoveDirectoryW takes only an empty directory, so contents have to be removed first.
bool RemoveNativeDirectory(const std::u16string& path) {
  std::wstring p;
  return ApiPath(path, &p) && ::RemoveDirectoryW(p.c_str()) != 0;
}

bool RemoveNativeFile(const std::u16string& path) {
  std::wstring p;
  if (!ApiPath(path, &p)) return false;
  if (::DeleteFileW(p.c_str())) return true;
  // A read-only file is removed too, as on POSIX: clear the flag and try once more.
  const DWORD error = ::GetLastError();
  // Asked for only after the error was saved, because this call may overwrite it.
  const DWORD a = ::GetFileAttributesW(p.c_str());
  // The second try is only for a read-only file whose deletion was denied. In other cases the
  // first error is put back, so the caller sees why the deletion failed and not what the attribute
  // query left behind.
  if (error != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_READONLY) == 0 ||
      (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::SetLastError(error);
    return false;
  }
  if (!::SetFileAttributesW(p.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return false;
  if (::DeleteFileW(p.c_str())) return true;
  // The file stays, so it gets its old attributes back, and the caller sees the error of the
  // second deletion rather than one from restoring them.
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(p.c_str(), a);
  ::SetLastError(again);
  return false;
}

bool RenameNativeFile(const std::u16string& from, const std::u16string& to) {
  std::wstring a;
  std::wstring b;
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
  return ApiPath(from, &a) && ApiPath(to, &b) && ::MoveFileW(a.c_str(), b.c_str()) != 0;
}

// Puts `from` in the place of `to` in two steps, contents first and name second. Without the
// flush, a crash after the move could leave the target's name on data that never reached the disk.
bool ReplaceNativeFile(const std::u16string& from, const std::u16string& to) {
  std::wstring a;
  std::wstring b;
  if (!ApiPath(from, &a) || !ApiPath(to, &b)) return false;
  // Write access is there for the flush, and the wide sharing lets this open succeed beside other
  // handles that allow it.
  const HANDLE h = ::CreateFileW(a.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool flushed = ::FlushFileBuffers(h) != 0;
  ::CloseHandle(h);
  if (!flushed) return false;
  // Write-through returns only once the move is on disk. Copying is not allowed for, so a target
  // on another volume makes the move fail.
  return ::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool SyncNativeDirectoryOf(const std::u16string& path) {
  // Directory entries are made durable by the file system itself (and by write-through moves).
  return !path.empty();
}

bool GetNativeCurrentDirectory(std::u16string* out) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return false;
    // On success n leaves out the terminator and is below the buffer size; otherwise it is the
    // size needed, terminator included.
    if (n < buf.size()) {
      *out = FromWide(buf.data(), n);
      return true;
    }
    if (n > (1u << 16)) return false;
    // The loop asks again because the directory may change between two calls and need still more
    // room.
    buf.resize(n + 1);
  }
}

bool GetExecutablePath(std::u16string* out) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return false;
    // A cut name returns the full buffer size and not the size needed, so the buffer can only be
    // doubled: 261, 522, 1044 and so on, with the last try at 66816.
    if (n < buf.size()) {
      *out = FromWide(buf.data(), n);
      return true;
    }
    if (buf.size() >= (1u << 16)) return false;  // the name was cut: try a larger buffer
    buf.resize(buf.size() * 2);
  }
}

const char16_t* DefaultWorkDirectory() { return u"C:\\"; }

bool NativePathsHaveShares() { return true; }

// `open` and not `find` tells whether the reader can be used: an empty drive root is open with an
// invalid `find`.
struct DirectoryReader::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  bool open = false;
  int stage = 0;         // 0: "." next, 1: ".." next, 2: the system's entries
  bool pending = false;  // `data` holds an entry not yet handed out
  WIN32_FIND_DATAW data;
};

DirectoryReader::DirectoryReader() : impl_(new Impl) {}
DirectoryReader::~DirectoryReader() { Close(); }

bool DirectoryReader::Open(const std::u16string& path) {
  Close();
  std::u16string p = path;
  // Separates the last component so that a trailing wildcard can go: "C:\dir\*" becomes "C:\dir\".
  // A bare "*" without a separator is kept and then fails the directory test.
  size_t cut = p.size();
  while (cut > 0 && !IsSeparator(p[cut - 1])) --cut;
  std::u16string last = p.substr(cut);
  if (cut > 0 && (last == u"*" || last == u"*.*")) p.erase(cut);
  // "C:" alone lists the root of the drive, as on POSIX, not the drive's current directory.
  if (p.size() == 2 && p[1] == u':') p += u'\\';
  if (p.empty() || !NativeIsDirectory(p)) return false;
  std::u16string pattern = p;
  if (!IsSeparator(pattern.back())) pattern += u'\\';
  pattern += u'*';
  std::wstring w;
  if (!ApiPath(pattern, &w)) return false;
  impl_->find = ::FindFirstFileW(w.c_str(), &impl_->data);
  if (impl_->find == INVALID_HANDLE_VALUE) {
    // The root of a drive may have no entries at all, not even "." and "..".
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  } else {
    // FindFirstFileW has already fetched an entry; without this mark Next would step past it.
    impl_->pending = true;
  }
  impl_->open = true;
  impl_->stage = 0;
  return true;
}

bool DirectoryReader::Next(DirectoryEntry* entry) {
  if (!impl_->open) return false;
  if (impl_->stage < 2) {
    // "." and ".." are made up here and come first in every listing, even for a drive root that
    // has neither.
    entry->name = impl_->stage == 0 ? u"." : u"..";
    ++impl_->stage;
    entry->attributes = kNativeAttrDirectory;
    entry->size = 0;
    return true;
  }
  for (;;) {
    if (!impl_->pending) {
      // The end of the listing and a failed search both come back as false.
      if (impl_->find == INVALID_HANDLE_VALUE || !::FindNextFileW(impl_->find, &impl_->data)) return false;
    }
    impl_->pending = false;
    const wchar_t* name = impl_->data.cFileName;
    // The system's own "." and ".." are skipped because the first two stages already gave them.
    // ".git" passes, since its second character is neither a terminator nor a dot.
    if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
    entry->name = FromWide(name, std::char_traits<wchar_t>::length(name));
    entry->attributes = AttributesOf(impl_->data.dwFileAttributes);
    const bool dir = (impl_->data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->size = dir ? 0 : (static_cast<uint64_t>(impl_->data.nFileSizeHigh) << 32) | impl_->data.nFileSizeLow;
    return true;
  }
}

// Resets every state field, so the reader can be opened again and a second Close does nothing.
void DirectoryReader::Close() {
  if (impl_->find != INVALID_HANDLE_VALUE) ::FindClose(impl_->find);
  impl_->find = INVALID_HANDLE_VALUE;
  impl_->open = false;
  impl_->pending = false;
  impl_->stage = 0;
}

bool DirectoryReader::IsOpen() const { return impl_->open; }

}  // namespace kaz::platform

#endif  // _WIN32
