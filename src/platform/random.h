// The process's pseudo-random generator.
#pragma once

#include <cstdint>

namespace kaz::platform {

// Seeds the generator with the current time (like srand(time(0))).
void SeedRandomFromTime();
// The next pseudo-random number, 0 to 32767 (like rand() on Windows). Safe from any thread.
uint32_t NextRandom();

}  // namespace kaz::platform
