// Upgrades arbitrary bytes as a version-1 pack. The first input byte chooses the options (bit 0
// wide names, bit 1 a key of our own instead of none); the rest is the pack. Checked: a failed
// upgrade leaves every byte of the file as it was; a successful one gives a pack that loads
// read-only, whose files can all be read without fault, and that loads for writing and unloads;
// no single allocation exceeds AllocationLimitFor(the pack's size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/error.h"
#include "fs/vfile_sys.h"
#include "fuzz_support.h"
#include "pack_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz;
  using namespace kaz::fuzz;
  QuietLog();
  if (size < 1) return 0;
  const bool wideNames = (data[0] & 1) != 0;
  static const uint8_t kKey[] = "v1-fuzz-key";
  const uint8_t* key = (data[0] & 2) != 0 ? kKey : nullptr;
  const uint32_t keyLength = key != nullptr ? sizeof kKey - 1 : 0;
  const std::vector<uint8_t> before(data + 1, data + size);
  const std::string native = NativeIn("v1.kaz");
  Remove(NativeIn("v1_KAZ_BAK.tmp"));
  Remove(NativeIn("v1.kaz.KAZ_BAK.tmp"));
  if (!WriteBytes(native, before)) Fail("cannot write the pack");

  AllocationBound bound(AllocationLimitFor(before.size()));
  bool upgraded = false;
  {
    IdAllocator ids, handles;
    VFileSys fs(&ids, &handles, nullptr, nullptr);
    upgraded = fs.UpgradeToVer2(nullptr, PathIn("v1.kaz"), wideNames, key, keyLength);
  }
  if (!upgraded) {
    const int32_t code = GetLastErrorCode();
    std::vector<uint8_t> after;
    ReadBytes(native, &after);
    KAZ_FUZZ_CHECK(after == before, "a failed upgrade (code %d) changed the pack (%zu bytes before, %zu after)", code,
                   before.size(), after.size());
    return 0;
  }
  // The upgraded pack's key is the given one where its entries were encrypted, else the default;
  // one of the two loads it.
  const uint8_t* usedKey = key;
  uint32_t usedLength = keyLength;
  {
    LoadedPack withKey(PathIn("v1.kaz"), true, 1u << 20, key, keyLength);
    if (withKey.ok()) {
      ReadAllFiles(withKey.fs(), 2);
    } else {
      LoadedPack withDefault(PathIn("v1.kaz"), true, 1u << 20);
      KAZ_FUZZ_CHECK(withDefault.ok(), "an upgraded pack does not load (codes %d and %d)", withKey.loadCode(),
                     withDefault.loadCode());
      ReadAllFiles(withDefault.fs(), 2);
      usedKey = nullptr;
      usedLength = 0;
    }
  }
  LoadedPack writable(PathIn("v1.kaz"), false, 0, usedKey, usedLength);
  KAZ_FUZZ_CHECK(writable.ok(), "an upgraded pack does not load for writing (code %d)", writable.loadCode());
  KAZ_FUZZ_CHECK(writable.Unload(), "an upgraded pack loaded for writing does not unload (code %d)", GetLastErrorCode());
  return 0;
}
