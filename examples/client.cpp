// Example game client: mounts a patch pack over a base pack and a loose patch directory over
// both, reads and lists files, and preloads a level.
//
//   kaz_example_client <data dir> <key of base.kaz> [<patch directory>]
//
// <data dir> holds base.kaz and patch.kaz (see the build tool). Files are found in this order:
// the patch directory (when given), patch.kaz, base.kaz.
#include <cstdio>
#include <string>
#include <vector>

#include "kaz.hpp"

namespace {

int Fail(const char* what, const std::error_code& ec) {
  std::fprintf(stderr, "%s failed: %s (code %d)\n", what, ec.message().c_str(), ec.value());
  return 1;
}

uint32_t Checksum(const std::vector<uint8_t>& data) {
  uint32_t sum = 2166136261u;
  for (uint8_t b : data) sum = (sum ^ b) * 16777619u;
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <key> [<patch directory>]\n", argv[0]);
    return 2;
  }
  kazpp::Root root;
  if (!root.ok()) return 1;
  std::error_code ec = root.Init();
  if (ec) return Fail("Init", ec);
  // Relative paths below resolve against the data directory.
  if ((ec = root.SetWorkDirectory(argv[1]))) return Fail("SetWorkDirectory", ec);

  // Among packs the earlier mount wins, so the patch pack is mounted before the base pack.
  kazpp::Mount patch = root.MountAt("patch.kaz", "data", ec);
  if (ec) return Fail("mounting patch.kaz", ec);
  kazpp::MountOptions baseOptions;
  baseOptions.key = argv[2];
  kazpp::Mount base = root.MountAt("base.kaz", "data", ec, baseOptions);
  if (ec) return Fail("mounting base.kaz", ec);
  // A loose directory overrides the packs only when native directories are searched first.
  kazpp::Mount loose;
  if (argc == 4) {
    loose = root.MountAt(argv[3], "data", ec);
    if (ec) return Fail("mounting the patch directory", ec);
    root.SetPacksFirst(false);
  }

  for (const char* name : {"readme.txt", "config\\secret.txt", "textures\\stone.tex"}) {
    const std::vector<uint8_t> data = root.ReadAll(std::string("data\\") + name, ec);
    if (ec) return Fail(name, ec);
    std::printf("%s: %s", name, std::string(data.begin(), data.end()).c_str());
    if (data.empty() || data.back() != '\n') std::printf("\n");
  }

  // Directories are not merged: the listing comes from the first root that has the directory.
  std::printf("levels:\n");
  for (const kazpp::Entry& e : root.List("data\\levels", ec)) {
    std::printf("  %s %u bytes%s\n", e.name.c_str(), e.size, e.filterType ? " (filtered)" : "");
    // Decode it in the background; the read below then comes from the cache.
    root.PreLoad("data\\levels\\" + e.name);
  }
  if (ec) return Fail("listing levels", ec);

  kazpp::File level = root.Open("data\\levels\\1.map", ec);
  if (ec) return Fail("opening levels\\1.map", ec);
  const std::vector<uint8_t> map = level.ReadRest(ec);
  if (ec) return Fail("reading levels\\1.map", ec);
  std::printf("levels\\1.map: %zu bytes, checksum %08x\n", map.size(), static_cast<unsigned>(Checksum(map)));
  // Uninit first stops the preload thread and drops what it still has queued, then unmounts;
  // letting the mounts go first would fail the preloads still pending for them.
  return root.Uninit() ? 1 : 0;
}
