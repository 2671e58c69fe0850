// Arbitrary bytes as the sequence file of SequenceKAZ over the two fixture packs (whose
// identities seeds can name). Checked: whatever the sequence file holds, both packs load
// afterwards and every file reads back as it was; a pack that was not rewritten (its identity is
// the old one) is byte for byte as it was; no ".new" file is left; the result is true exactly when
// a pack was rewritten; no single allocation exceeds AllocationLimitFor(the sequence file and the
// packs).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixture_packs.h"
#include "fuzz_support.h"
#include "kaz.h"
#include "pack_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz;
  using namespace kaz::fuzz;
  QuietLog();
  const FixtureSet& fixtures = Fixtures();
  SequencePackSpec specs[2];
  std::memset(specs, 0, sizeof specs);
  uint64_t total = size;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "sequenced" + std::to_string(i) + ".kaz";
    if (!WriteBytes(NativeIn(name), fixtures.pack[i])) Fail("cannot write pack %d", i);
    const std::u16string path = PathIn(name);
    std::memcpy(specs[i].packPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    total += fixtures.pack[i].size();
  }
  if (!WriteBytes(NativeIn("input.seq"), data, size)) Fail("cannot write the sequence file");
  const std::u16string sequence = PathIn("input.seq");

  AllocationBound bound(AllocationLimitFor(total));
  const bool result = SequenceKAZ(sequence.c_str(), specs, 2);
  bool rewritten = false;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "sequenced" + std::to_string(i) + ".kaz";
    KAZ_FUZZ_CHECK(!Exists(NativeIn(name + ".new")), "SequenceKAZ gave %d and left %s.new", result, name.c_str());
    std::vector<uint8_t> after;
    ReadBytes(NativeIn(name), &after);
    const bool renewed = after.size() < 89 || std::memcmp(after.data() + 73, kFixtureUuid[i], 16) != 0;
    KAZ_FUZZ_CHECK(renewed || after == fixtures.pack[i], "pack %d keeps its identity but its bytes changed", i);
    rewritten = rewritten || renewed;
    LoadedPack pack(specs[i].packPath, true, 1u << 20);
    KAZ_FUZZ_CHECK(pack.ok(), "pack %d does not load after SequenceKAZ gave %d (code %d)", i, result, pack.loadCode());
    const auto files = ReadAllFiles(pack.fs(), 2);
    KAZ_FUZZ_CHECK(files == fixtures.files[i], "the files of pack %d differ after SequenceKAZ gave %d (%zu, %zu before)",
                   i, result, files.size(), fixtures.files[i].size());
  }
  KAZ_FUZZ_CHECK(result == rewritten, "SequenceKAZ gave %d but %s pack was rewritten", result, rewritten ? "a" : "no");
  return 0;
}
