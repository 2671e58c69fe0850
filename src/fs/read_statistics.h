// Counters of pack reads, owned by the root and reported when it shuts down.
#pragma once

#include <cstdint>

namespace kaz {

// One per root; the pack file systems add to it through a non-owning pointer. Zeroed when the
// root is constructed and when it unmounts everything. Counters wrap at 2^32.
struct ReadStatistics {
  uint32_t filesOpened = 0;        // 1 per successful OpenFile of any pack
  uint32_t bytesRead = 0;          // bytes delivered by each ReadFile
  uint32_t storedBytesOpened = 0;  // stored size of each file opened
  uint32_t readClockTicks = 0;     // milliseconds of a steady clock spent in ReadFile

  void Reset() { *this = ReadStatistics(); }
};

}  // namespace kaz
