// Processor-time clock on POSIX.
#if !defined(_WIN32)

#include "platform/clock.h"

#include <ctime>

namespace kaz::platform {

// Reads the processor time used by this process and a steadily advancing clock, each as whole
// milliseconds cut to 32 bits, so values wrap after 4294967296 ms, about 49.7 days.
uint32_t ProcessorClockMs() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

// Compare readings by unsigned subtraction, which stays right across one wrap.
uint32_t MonotonicClockMs() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace kaz::platform

#endif  // !_WIN32
