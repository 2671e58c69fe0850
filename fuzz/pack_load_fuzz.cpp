// Loads arbitrary bytes as a pack (read-only, default key) and reads every file it lists. Loading
// may fail; nothing may read outside a buffer or walk without end, a read-only load of a pack
// whose dirty byte is 0 never changes the file, and no single allocation exceeds
// AllocationLimitFor(the input's size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "pack/pack_format.h"
#include "pack_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz::fuzz;
  QuietLog();
  const std::string native = NativeIn("load.kaz");
  Remove(NativeIn("load_KAZ_BAK.tmp"));
  Remove(NativeIn("load.kaz.KAZ_BAK.tmp"));
  if (!WriteBytes(native, data, size)) Fail("cannot write the pack");
  {
    AllocationBound bound(AllocationLimitFor(size));
    LoadedPack pack(PathIn("load.kaz"), true, size % 2 == 0 ? 1u << 20 : 0);
    if (pack.ok()) ReadAllFiles(pack.fs(), static_cast<uint8_t>(size % 5));
  }
  if (size > kaz::kDirtyByteOffset && data[kaz::kDirtyByteOffset] == 0) {
    std::vector<uint8_t> after;
    ReadBytes(native, &after);
    KAZ_FUZZ_CHECK(after == std::vector<uint8_t>(data, data + size), "a read-only load changed a clean pack");
  }
  return 0;
}
