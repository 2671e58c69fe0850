// QueryFileSize: the size of an open file without moving its position.
#include "io/kaz_io.h"

namespace kaz {

int64_t QueryFileSize(KAZ_IO& io, IOHandle h) {
  int64_t position = io.SeekFile(h, 0, kSeekCurrent);
  if (position == -1) return -1;
  int64_t size = io.SeekFile(h, 0, kSeekEnd);
  if (size == -1) return -1;
  io.SeekFile(h, position, kSeekBegin);
  return size;
}

}  // namespace kaz
