// Whether LZMA encoding also tries the x86 branch converter.
#pragma once

namespace kaz {

enum class LzmaX86Mode {
  Auto,  // input the converter changes is encoded both ways; the smaller stream is kept
  Off,   // the input is encoded as it is only (filter flag 0): one pass, other stored bytes
};

// KAZ_LZMA_X86 in the environment (read on every call), else [KAZ] LZMA_X86 in kaz_config.ini
// beside the host executable (read once), else Auto. The values are "auto" and "off", without
// regard to ASCII case; any other value counts as Auto and is named in a diagnostic line.
LzmaX86Mode LzmaX86Setting();

}  // namespace kaz
