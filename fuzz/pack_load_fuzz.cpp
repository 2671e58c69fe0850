// Loads arbitrary bytes as a pack (read-only, default key) and reads every file it lists. Loading
// may fail; nothing may read outside a buffer or walk without end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/file_data_cache.h"
#include "fs/id_allocator.h"
#include "fs/read_statistics.h"
#include "fs/vfile_sys.h"
#include "platform/debug_output.h"

namespace {

// The process ID in the name keeps fuzzing processes that run side by side from overwriting each
// other's pack, and the static builds the name once per process. The name is plain ASCII, so
// copying it char by char gives valid UTF-16.
std::u16string PackPath() {
  static const std::string native = "/tmp/kaz_fuzz_pack_" + std::to_string(::getpid()) + ".kaz";
  return std::u16string(native.begin(), native.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initialiser of a static runs on the first call only, so the empty output hook is installed
  // once and not for every input.
  static const bool quiet = [] {
    kaz::platform::SetDebugOutputHook([](const std::u16string&) {});
    return true;
  }();
  (void)quiet;
  const std::u16string path = PackPath();
  const std::string native(path.begin(), path.end());
  FILE* f = std::fopen(native.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  // The file system is given pointers to these objects, so they are declared before it and outlive
  // it.
  kaz::IdAllocator ids, handles;
  kaz::FileDataCache cache(1u << 20);
  kaz::ReadStatistics stats;
  kaz::VFileSys fs(&ids, &handles, &cache, &stats);
  uint32_t count = 0;
  const uint32_t id = fs.Load(path, nullptr, 0, true, &count);
  if (id == 0) return 0;
  cache.AddFileSystem(id, count);
  std::vector<uint8_t> buffer(1u << 16);
  for (uint32_t index = 0; index < count; ++index) {
    std::u16string name;
    if (!fs.GetPathByFileIndex(index, &name)) continue;
    const uint32_t h = fs.OpenFile(name);
    if (h == 0) continue;
    uint32_t read = 0;
    // A failed read or a successful one of zero bytes ends the loop; testing the result alone
    // could spin at the end of a file.
    while (fs.ReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &read) && read != 0) {
    }
    fs.CloseFile(h);
  }
  fs.Unload();
  return 0;
}
