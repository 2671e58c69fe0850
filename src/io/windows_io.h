// KAZ_IO over the operating system's files (the name is kept on every platform).
#pragma once

#include "io/kaz_io.h"

namespace kaz {

// Maps each KAZ_IO operation onto one native file call of the platform layer. Holds no state,
// so one object can serve any number of files and threads (a handle carries its own position).
// Failures set the last-error code (3, 4, 5, 6, 7, 9, 10, 11, 13, 14) and write no log line.
// Handles are the platform's native file handles; pass them back only to a WindowsIO.
class WindowsIO : public KAZ_IO {
 public:
  WindowsIO() = default;
  ~WindowsIO() override = default;
  WindowsIO(const WindowsIO&) = delete;
  WindowsIO& operator=(const WindowsIO&) = delete;

  // With kCreateAlways an existing file first gets the normal attributes (a read-only flag
  // would make the creation fail); failing that: code 13, 0. A failed open: code 4 for
  // kOpenExisting, 3 for the other dispositions (also for an unknown one).
  IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) override;
  // A short read at the end of the file is a success. `bytesRead` may be null.
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override;
  // One positioned read (the handle's position is not used or moved). Code 5.
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override;
  // `bytesWritten` may be null.
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  // Any 64-bit position, including those whose low half is all ones; -1 only on failure.
  int64_t SeekFile(IOHandle h, int64_t distance, uint32_t method) override;
  bool CloseFile(IOHandle h) override;
  bool FlushFile(IOHandle h) override;
  bool TruncateFile(IOHandle h) override;
  uint32_t GetAttributes(const std::u16string& path) override;
  bool SetAttributes(const std::u16string& path, uint32_t attributes) override;
};

}  // namespace kaz
