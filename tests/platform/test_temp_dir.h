// The platform tests use the shared temporary directories of tests/support.
#pragma once

#include "support/temp_dir.h"

namespace kaz::test {

using TempDir = support::TempDir;

}  // namespace kaz::test
