// Opening a pack through VFileSys and reading every file it lists, as the targets need it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_data_cache.h"
#include "fs/id_allocator.h"
#include "fs/read_statistics.h"
#include "fs/vfile_sys.h"

namespace kaz::fuzz {

// A VFileSys with the services a root would give it. A read-only pack gets a table in its own
// cache of `cacheLimit` bytes, as a read-only mount does.
class LoadedPack {
 public:
  LoadedPack(const std::u16string& path, bool readOnly, uint32_t cacheLimit, const uint8_t* key = nullptr,
             uint32_t keyLength = 0);
  ~LoadedPack();
  LoadedPack(const LoadedPack&) = delete;
  LoadedPack& operator=(const LoadedPack&) = delete;

  bool ok() const { return id_ != 0; }
  int32_t loadCode() const { return loadCode_; }
  VFileSys& fs() { return *fs_; }
  uint32_t fileCount() const { return count_; }
  // Unloads now; the result of Unload (false when it was not loaded).
  bool Unload();

 private:
  IdAllocator ids_, handles_;
  ReadStatistics stats_;
  std::unique_ptr<FileDataCache> cache_;
  std::unique_ptr<VFileSys> fs_;
  uint32_t id_ = 0;
  uint32_t count_ = 0;
  int32_t loadCode_ = 0;
};

// The live entries of a loaded pack by file index: path and whether it is a directory.
struct LiveEntry {
  std::u16string path;
  bool directory = false;
};
std::vector<LiveEntry> LiveEntries(VFileSys& fs);

// Reads the whole content of the file at `path` in pieces of the size `chunkCode` selects (% 5:
// 1, 7, 4096, 65536 bytes, or 3 and 4093 by turns; after 4096 pieces the rest in pieces of 1 MiB).
// True only when every read succeeded and the bytes add up to the file's size; a read at the end
// must then give 0 bytes with success.
bool ReadWhole(VFileSys& fs, const std::u16string& path, uint8_t chunkCode, std::vector<uint8_t>* out);

// Every file of the pack that reads completely, by path.
std::map<std::u16string, std::vector<uint8_t>> ReadAllFiles(VFileSys& fs, uint8_t chunkCode);

std::string Narrow(const std::u16string& text);

}  // namespace kaz::fuzz
