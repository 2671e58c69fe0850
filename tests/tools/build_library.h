// The library of this build, as a test writes packs with it directly (beside the tool under
// test, which loads the same file).
#pragma once

// First: on Windows it brings <windows.h>, whose macros would rename kaz.hpp's CreateFile.
#include "support/shared_library.h"

#include <string>

#include "kaz.hpp"

namespace kaztest {

// The library's four exports, loaded once and never unloaded, as the tool keeps it: the library
// holds process-wide objects (its encoders, its log) until the process ends. False with the
// reason in *error when it cannot be loaded.
bool BuildLibrary(kazpp::Library* lib, std::string* error);

}  // namespace kaztest
