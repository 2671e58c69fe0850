// WindowsIO: one platform call per operation, failures reported through the last-error code.
#include "io/windows_io.h"

#include "foundation/error.h"
#include "foundation/path.h"
#include "platform/file.h"

namespace kaz {

// Turns byte-level requests into platform calls on a handle or path, and translates the platform's
// bool or sentinel results into the return values and error codes that KAZ_IO callers expect.
// Handles, dispositions, seek methods and attribute bits cross over unconverted, which these
// compile-time checks make possible. Nothing is kept between calls, so the handle from OpenFile is
// all that links later reads, writes and seeks to the final CloseFile. The methods here set an
// error code only on failure, so a success does not clear an earlier one.
static_assert(sizeof(IOHandle) == sizeof(platform::NativeFile), "native handles must fit IOHandle");
namespace {
// Brings both sides to uint32_t, so constants of different enumeration types are not compared
// directly.
constexpr uint32_t U(uint32_t v) { return v; }
}  // namespace
static_assert(U(kCreateNew) == U(platform::kNativeCreateNew) && U(kCreateAlways) == U(platform::kNativeCreateAlways) &&
                  U(kOpenExisting) == U(platform::kNativeOpenExisting),
              "dispositions pass through unchanged");
static_assert(U(kSeekBegin) == U(platform::kNativeSeekBegin) && U(kSeekCurrent) == U(platform::kNativeSeekCurrent) &&
                  U(kSeekEnd) == U(platform::kNativeSeekEnd),
              "seek methods pass through unchanged");
static_assert(U(kAttrNormal) == U(platform::kNativeAttrNormal) && U(kAttrReadOnly) == U(platform::kNativeAttrReadOnly) &&
                  U(kAttrDirectory) == U(platform::kNativeAttrDirectory) && U(kInvalidAttributes) == U(platform::kNativeAttrInvalid),
              "attribute bits pass through unchanged");

IOHandle WindowsIO::OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) {
  // The existence test comes first because a path that is still to be created has no attributes to
  // reset and must not fail with code 13.
  if (disposition == kCreateAlways && PathExists(path) && !platform::SetNativeAttributes(path, kAttrNormal)) {
    SetLastErrorCode(SetAttributesFailed);
    return 0;
  }
  platform::NativeFile f = platform::OpenNativeFile(path, read, write, disposition);
  // The platform's own no-file value becomes 0, the failure value callers test for.
  if (f == platform::kNoNativeFile) {
    SetLastErrorCode(disposition == kOpenExisting ? OpenFailed : CreateFailed);
    return 0;
  }
  return f;
}

bool WindowsIO::ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count,
                           uint32_t* bytesRead) {
  uint32_t n = 0;
  bool ok = platform::ReadNativeFileAt(h, offset, dest, count, &n);
  // Stored before the result is checked, so a failed read also leaves the caller a defined count.
  if (bytesRead) *bytesRead = n;
  if (!ok) SetLastErrorCode(ReadFailed);
  return ok;
}

bool WindowsIO::ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) {
  uint32_t n = 0;
  bool ok = platform::ReadNativeFile(h, dest, count, &n);
  if (bytesRead) *bytesRead = n;
  if (!ok) SetLastErrorCode(ReadFailed);
  return ok;
}

bool WindowsIO::WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) {
  uint32_t n = 0;
  bool ok = platform::WriteNativeFile(h, src, count, &n);
  if (bytesWritten) *bytesWritten = n;
  if (!ok) SetLastErrorCode(WriteFailed);
  return ok;
}

int64_t WindowsIO::SeekFile(IOHandle h, int64_t distance, uint32_t method) {
  int64_t pos = -1;
  // Success is judged by the bool, not the position, so 4294967295 is returned as an ordinary
  // offset.
  if (!platform::SeekNativeFile(h, distance, method, &pos)) {
    SetLastErrorCode(SeekFailed);
    return -1;
  }
  return pos;
}

bool WindowsIO::CloseFile(IOHandle h) {
  if (!platform::CloseNativeFile(h)) {
    SetLastErrorCode(CloseFailed);
    return false;
  }
  return true;
}

bool WindowsIO::FlushFile(IOHandle h) {
  if (!platform::FlushNativeFile(h)) {
    SetLastErrorCode(FlushFailed);
    return false;
  }
  return true;
}

bool WindowsIO::TruncateFile(IOHandle h) {
  if (!platform::TruncateNativeFile(h)) {
    SetLastErrorCode(TruncateFailed);
    return false;
  }
  return true;
}

uint32_t WindowsIO::GetAttributes(const std::u16string& path) {
  uint32_t a = platform::GetNativeAttributes(path);
  // The invalid value has every bit set, so callers must rule it out before testing a flag:
  // 0xFFFFFFFF & 0x10 would pass for a directory.
  if (a == kInvalidAttributes) SetLastErrorCode(GetAttributesFailed);
  return a;
}

bool WindowsIO::SetAttributes(const std::u16string& path, uint32_t attributes) {
  if (!platform::SetNativeAttributes(path, attributes)) {
    SetLastErrorCode(SetAttributesFailed);
    return false;
  }
  return true;
}

}  // namespace kaz
