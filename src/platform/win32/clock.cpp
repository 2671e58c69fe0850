// Processor-time and steady clocks on Windows.
#if defined(_WIN32)

#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace kaz::platform {
namespace {

uint64_t Ticks100ns(const FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

uint32_t ProcessorClockMs() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return static_cast<uint32_t>((Ticks100ns(kernel) + Ticks100ns(user)) / 10000u);
}

uint32_t MonotonicClockMs() {
  // The performance counter, not the tick count: that one advances in steps of about 16 ms.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : int64_t{0};
  }();
  LARGE_INTEGER now;
  if (frequency == 0 || !::QueryPerformanceCounter(&now)) return static_cast<uint32_t>(::GetTickCount64());
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  const uint64_t f = static_cast<uint64_t>(frequency);
  return static_cast<uint32_t>(ticks / f * 1000u + ticks % f * 1000u / f);
}

}  // namespace kaz::platform

#endif  // _WIN32
