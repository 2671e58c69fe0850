// What every KAZ_IO has without doing it itself: positioned reads by seeking, and QueryFileSize.
#include "io/kaz_io.h"

#include "foundation/error.h"

namespace kaz {

bool KAZ_IO::ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) {
  *bytesRead = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      SeekFile(h, static_cast<int64_t>(offset), kSeekBegin) != static_cast<int64_t>(offset)) {
    SetLastErrorCode(SeekFailed);
    return false;
  }
  return ReadFile(h, dest, count, bytesRead);
}

int64_t QueryFileSize(KAZ_IO& io, IOHandle h) {
  int64_t position = io.SeekFile(h, 0, kSeekCurrent);
  if (position == -1) return -1;
  int64_t size = io.SeekFile(h, 0, kSeekEnd);
  if (size == -1) return -1;
  io.SeekFile(h, position, kSeekBegin);
  return size;
}

}  // namespace kaz
