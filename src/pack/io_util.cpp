// Exact reads and writes at an offset.
#include "pack/io_util.h"

#include "foundation/error.h"

namespace kaz {

bool SeekTo(KAZ_IO& io, IOHandle h, uint64_t offset) {
  // SeekFile takes a signed distance; a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastErrorCode(SeekFailed);
    return false;
  }
  const int64_t position = io.SeekFile(h, static_cast<int64_t>(offset), kSeekBegin);
  if (position == static_cast<int64_t>(offset)) return true;
  // On -1 the code set by SeekFile is kept; a position that is merely different carries no code,
  // so one is set here.
  if (position != -1) SetLastErrorCode(SeekFailed);
  return false;
}

bool ReadAt(KAZ_IO& io, IOHandle h, uint64_t offset, void* dest, uint32_t count) {
  uint32_t got = 0;
  if (!io.ReadFileAt(h, offset, dest, count, &got)) return false;
  // A read that meets the end of the file can succeed with fewer bytes; callers need all of them,
  // so it becomes a failure.
  if (got != count) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  return true;
}

bool WriteAll(KAZ_IO& io, IOHandle h, const void* src, uint32_t count) {
  uint32_t written = 0;
  if (!io.WriteFile(h, src, count, &written)) return false;
  if (written != count) {
    SetLastErrorCode(WriteFailed);
    return false;
  }
  return true;
}

bool WriteAt(KAZ_IO& io, IOHandle h, uint64_t offset, const void* src, uint32_t count) {
  // Nothing is written when the seek fails.
  return SeekTo(io, h, offset) && WriteAll(io, h, src, count);
}

}  // namespace kaz
