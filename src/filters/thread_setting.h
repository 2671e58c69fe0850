// The settings of how many threads an operation may use.
#pragma once

#include <cstdint>

namespace kaz {

constexpr uint32_t kMaxWorkerThreads = 64;

// n clamped to 1 .. kMaxWorkerThreads.
uint32_t ClampThreadCount(long n);
// The positive number that environment variable `name` holds (clamped), else 0.
uint32_t EnvironmentThreadCount(const char* name);
// The positive value of [KAZ] `key` in kaz_config.ini beside the host executable (clamped), else 0.
// Reads the file on every call.
uint32_t ConfiguredThreadCount(const char16_t* key);

}  // namespace kaz
