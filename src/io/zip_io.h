// A pack stored inside a ZIP archive, presented as a read-only file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/kaz_io.h"
#include "platform/file.h"

namespace kaz {

// KAZ_IO over entries stored without compression in ZIP archives. A path names the archive, a
// colon and the entry ("D:\data.zip:packs\base.kaz"); the entry is found ignoring the case of
// ASCII letters, and from then on its bytes are read straight out of the archive file, position
// 0 being the entry's first byte. Only reading is possible. Not copyable. ReadFileAt may run on
// several threads at once (it neither uses nor moves a position); every other call, and opening
// or closing while ReadFileAt runs, needs one thread at a time.
class ZIP_IO : public KAZ_IO {
 public:
  ZIP_IO() = default;
  // Closes every entry still open.
  ~ZIP_IO() override;
  ZIP_IO(const ZIP_IO&) = delete;
  ZIP_IO& operator=(const ZIP_IO&) = delete;

  // Opens the entry for reading. Returns 0 without a code for an empty path, a path without an
  // archive part (no colon at index 2 or later), write access or a disposition other than
  // kOpenExisting. Otherwise failures log one line and set: 1 (the path does not convert to the
  // ANSI code page within 511 bytes), 43 (the archive is no readable ZIP), 44 (no such entry),
  // 45 (the entry cannot be opened), 46 (the entry is compressed), 4 (the archive cannot be
  // opened for reading its bytes). The handle stays valid until CloseFile or destruction.
  IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) override;
  // Reads up to `count` bytes at the handle's position, no further than the entry's end (0
  // bytes there and beyond, a success). False without a code for an unknown handle or a null
  // destination; code 5 when the archive cannot be read.
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override;
  // Reads up to `count` bytes at entry offset `offset` in one positioned read, no further than
  // the entry's end, leaving the handle's position alone. Code 7 for an unknown handle or an
  // offset beyond 2^63 - 1, 5 when the archive cannot be read.
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count,
                  uint32_t* bytesRead) override;
  // Code 15: the entry cannot be written.
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  // Moves the position within the entry (positions past its end are allowed). -1 without a
  // code for an unknown handle, a method above 2 or a negative result (position unchanged);
  // code 7 when the archive cannot be positioned.
  int64_t SeekFile(IOHandle h, int64_t distance, uint32_t method) override;
  // Closes the entry's archive file; false without a code for an unknown handle, code 14 when
  // closing fails (the handle is gone all the same).
  bool CloseFile(IOHandle h) override;
  // The rest fail with code 15.
  bool FlushFile(IOHandle h) override;
  bool TruncateFile(IOHandle h) override;
  uint32_t GetAttributes(const std::u16string& path) override;
  bool SetAttributes(const std::u16string& path, uint32_t attributes) override;

 private:
  struct Entry {
    platform::NativeFile file;  // the archive, opened for reading; also the handle
    uint64_t dataOffset;        // archive offset of the entry's first byte
    uint64_t size;              // the entry's stored length
    uint64_t position;          // within the entry
    bool synced;                // the archive file's position is dataOffset + position
  };
  Entry* Find(IOHandle h);

  std::vector<Entry> entries_;
};

}  // namespace kaz
