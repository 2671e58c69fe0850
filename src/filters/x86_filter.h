// The x86 branch converter (BCJ) applied before LZMA compression of executable-like data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaz {

// Converts the 32-bit relative targets of E8/E9 (call/jmp) instructions in data[0..size) in
// place: to absolute addresses when `encoding`, back to relative ones otherwise, with start
// position 0 and a fresh state. The last 4 bytes are never the start of a conversion; inputs
// shorter than 5 bytes are left alone. Decoding undoes encoding exactly.
void X86Convert(uint8_t* data, size_t size, bool encoding);

}  // namespace kaz
