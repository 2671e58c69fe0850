// Byte-level file access: the one interface through which packs, native directory files and the
// recorder files are read and written.
#pragma once

#include <cstdint>
#include <string>

namespace kaz {

// Creation dispositions (the Windows values).
enum : uint32_t { kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3 };
// Seek methods.
enum : uint32_t { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };
// Windows file attribute bits used by the library.
enum : uint32_t {
  kAttrReadOnly = 0x1,
  kAttrHidden = 0x2,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
  kInvalidAttributes = 0xFFFFFFFFu,
};

// An open file as issued by one KAZ_IO object; 0 means no file. Only the issuing object
// understands it.
using IOHandle = uint32_t;

// Abstract byte-level file interface. Every failure sets the last-error code; implementations
// write no log lines. One object can serve any number of open files; a handle carries its own
// position, so two threads must not interleave seeks and reads on one handle.
class KAZ_IO {
 public:
  virtual ~KAZ_IO() = default;

  // Opens or creates `path` (Windows form, absolute). Returns 0 on failure: code 4 when the
  // disposition is kOpenExisting, 3 otherwise (13 when clearing attributes before kCreateAlways
  // fails). Reading is shared with other openers.
  virtual IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) = 0;
  // Reads up to `count` bytes; `bytesRead` is always set. A short read is a success. Code 5.
  virtual bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) = 0;
  // Writes `count` bytes; `bytesWritten` is always set. Code 6.
  virtual bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) = 0;
  // Moves the position; returns the new position or -1 (code 7).
  virtual int64_t SeekFile(IOHandle h, int64_t distance, uint32_t method) = 0;
  // Code 14.
  virtual bool CloseFile(IOHandle h) = 0;
  // Code 10.
  virtual bool FlushFile(IOHandle h) = 0;
  // The file ends at the current position. Code 9.
  virtual bool TruncateFile(IOHandle h) = 0;
  // Windows attribute bits, or kInvalidAttributes (code 11).
  virtual uint32_t GetAttributes(const std::u16string& path) = 0;
  // Code 13.
  virtual bool SetAttributes(const std::u16string& path, uint32_t attributes) = 0;

  // Reads up to `count` bytes at `offset`; `bytesRead` is always set. A short read is a success.
  // The handle's position afterwards is unspecified. This default positions and reads (codes 7
  // and 5); an implementation that can read at an offset in one call overrides it.
  virtual bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead);
};

// The size of an open file, leaving its position unchanged; -1 on failure.
int64_t QueryFileSize(KAZ_IO& io, IOHandle h);

}  // namespace kaz
