// Arbitrary bytes as the file-set file that BeginLoadFileSet reads, with the two fixture packs
// mounted (seeds name their identities). Checked: BeginLoadFileSet succeeds exactly when the file
// is well formed ("DATA", then groups whose header and indices fit) and records the set either
// way; after opening fixture files the set is written by EndLoadFileSet, and that file, read back
// by the next BeginLoadFileSet, succeeds; no single allocation exceeds AllocationLimitFor(the
// file-set file and the packs). The code of a failure is not checked: the preload worker of the
// previous input may set the process-wide code at any moment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture_packs.h"
#include "foundation/error.h"
#include "fuzz_support.h"
#include "kaz.h"
#include "pack_reading.h"
#include "platform/file.h"

#include <unistd.h>

namespace {

struct Root {
  KAZ* kaz = nullptr;
  uint64_t packBytes = 0;
};

// One root for the process: the packs stay mounted read-only, so inputs cannot change them.
Root& TheRoot() {
  static Root* root = [] {
    using namespace kaz::fuzz;
    const FixtureSet& fixtures = Fixtures();
    auto* r = new Root;
    if (::chdir(NativeDir().c_str()) != 0) Fail("cannot enter the private directory");
    r->kaz = CreateKAZ();
    if (r->kaz == nullptr || !r->kaz->Init(1u << 20)) Fail("cannot set up a root");
    for (int i = 0; i < 2; ++i) {
      const std::string name = "mounted" + std::to_string(i) + ".kaz";
      if (!WriteBytes(NativeIn(name), fixtures.pack[i])) Fail("cannot write pack %d", i);
      const std::u16string mountPoint = i == 0 ? u"\\game" : u"\\game\\more";
      if (r->kaz->Mount(PathIn(name).c_str(), mountPoint.c_str(), nullptr, 0, true) == 0) Fail("cannot mount pack %d", i);
      r->packBytes += fixtures.pack[i].size();
    }
    return r;
  }();
  return *root;
}

// The format of sequence and file-set files: "DATA", then groups {uuid:16, count:4, indices}.
bool WellFormed(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 'D' || data[1] != 'A' || data[2] != 'T' || data[3] != 'A') return false;
  for (size_t at = 4; at < size;) {
    if (size - at < 20) return false;
    const uint64_t count = static_cast<uint64_t>(data[at + 16]) | static_cast<uint64_t>(data[at + 17]) << 8 |
                           static_cast<uint64_t>(data[at + 18]) << 16 | static_cast<uint64_t>(data[at + 19]) << 24;
    if (size - at - 20 < 4 * count) return false;
    at += 20 + 4 * count;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz;
  using namespace kaz::fuzz;
  QuietLog();
  Root& root = TheRoot();
  const uint32_t id = 7;
  if (!WriteBytes(NativeIn("KAZ_FILE_SET_7.bin"), data, size)) Fail("cannot write the file-set file");

  AllocationBound bound(AllocationLimitFor(size + root.packBytes));
  const bool begun = root.kaz->BeginLoadFileSet(id);
  const bool wellFormed = WellFormed(data, size);
  KAZ_FUZZ_CHECK(begun == wellFormed, "BeginLoadFileSet gave %d for a file that is %s", begun,
                 wellFormed ? "well formed" : "damaged");
  static const char16_t* const kOpened[3] = {u"\\game\\plain.txt", u"\\game\\more\\dir\\sub\\f1", u"\\game\\dir\\sub\\f3"};
  for (const char16_t* path : kOpened) {
    const uint32_t h = root.kaz->OpenFile(path);
    KAZ_FUZZ_CHECK(h != 0, "fixture file %s does not open (code %d)", Narrow(path).c_str(), root.kaz->GetLastError());
    root.kaz->CloseFile(h);
  }
  KAZ_FUZZ_CHECK(root.kaz->EndLoadFileSet(id), "EndLoadFileSet failed (code %d) after BeginLoadFileSet gave %d",
                 root.kaz->GetLastError(), begun);
  KAZ_FUZZ_CHECK(root.kaz->BeginLoadFileSet(id), "the file set just written does not read back (code %d)",
                 root.kaz->GetLastError());
  KAZ_FUZZ_CHECK(root.kaz->EndLoadFileSet(id), "EndLoadFileSet failed (code %d)", root.kaz->GetLastError());
  return 0;
}
