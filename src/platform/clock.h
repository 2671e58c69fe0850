// The processor-time clock.
#pragma once

#include <cstdint>

namespace kaz::platform {

// Processor time used by the process so far, in milliseconds (1,000 ticks per second), as the
// runtime's clock() reports it. Wraps around after about 49 days of processor time.
uint32_t ProcessorClockMs();

// A steady clock in milliseconds from an arbitrary start, cheap enough to read twice per file
// read (the processor-time clock costs a system call on some kernels). Wraps around after about
// 49 days.
uint32_t MonotonicClockMs();

}  // namespace kaz::platform
