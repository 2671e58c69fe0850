// Packs inside ZIP archives. The first input byte chooses how the rest is used: even, it is a
// pack, stored in a well-formed archive as "packs/in.kaz"; odd, it is the archive itself, with
// the pack looked up at the same entry name. Checked: a writable load of a pack inside an
// archive is refused with code 25 whenever the read-only one succeeds; a pack stored in a
// well-formed archive loads and reads exactly as the same bytes do as a plain file (when its
// dirty byte is 0, so that no repair is involved); no single allocation exceeds
// AllocationLimitFor(the archive's size).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "fixture_packs.h"
#include "fuzz_support.h"
#include "pack/pack_format.h"
#include "pack_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz;
  using namespace kaz::fuzz;
  QuietLog();
  if (size < 1) return 0;
  const bool wrapped = data[0] % 2 == 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  const std::vector<uint8_t> archive =
      wrapped ? StoredZip({{"other.txt", Content(40, 3)}, {"packs/in.kaz", rest}}) : rest;
  if (!WriteBytes(NativeIn("archive.zip"), archive)) Fail("cannot write the archive");
  const std::u16string inZip = PathIn("archive.zip") + u":packs\\in.kaz";
  const uint8_t chunk = static_cast<uint8_t>(size % 5);

  AllocationBound bound(AllocationLimitFor(archive.size()));
  std::map<std::u16string, std::vector<uint8_t>> zipped;
  bool zipLoaded = false;
  {
    LoadedPack pack(inZip, true, 1u << 20);
    zipLoaded = pack.ok();
    if (zipLoaded) zipped = ReadAllFiles(pack.fs(), chunk);
  }
  if (zipLoaded) {
    LoadedPack writable(inZip, false, 0);
    KAZ_FUZZ_CHECK(!writable.ok() && writable.loadCode() == 25,
                   "a writable load of a pack inside an archive gave %s with code %d",
                   writable.ok() ? "success" : "failure", writable.loadCode());
  }
  if (!wrapped || rest.size() <= kDirtyByteOffset || rest[kDirtyByteOffset] != 0) return 0;

  Remove(NativeIn("plain_KAZ_BAK.tmp"));
  Remove(NativeIn("plain.kaz.KAZ_BAK.tmp"));
  if (!WriteBytes(NativeIn("plain.kaz"), rest)) Fail("cannot write the pack");
  LoadedPack plain(PathIn("plain.kaz"), true, 1u << 20);
  KAZ_FUZZ_CHECK(plain.ok() == zipLoaded, "the pack loads %s as a plain file but %s inside an archive (codes %d)",
                 plain.ok() ? "" : "not", zipLoaded ? "does" : "does not", plain.loadCode());
  if (!plain.ok()) return 0;
  const auto direct = ReadAllFiles(plain.fs(), chunk);
  KAZ_FUZZ_CHECK(direct == zipped, "the files read differ: %zu readable as a plain file, %zu inside an archive",
                 direct.size(), zipped.size());
  return 0;
}
