// Packs written by the library's own writer, for seeds and for the targets that need packs to
// refer to (sequence and file-set files), and ZIP archives that store them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kaz::fuzz {

struct FixtureFile {
  std::u16string path;
  bool directory = false;
  uint8_t filter = 0;      // filter type: 0 plain, 1 zlib, 2 LZMA, 3 AES
  uint32_t sliceSize = 0;  // 0: encoded whole
  std::vector<uint8_t> content;
};

// A small tree whose files use `filter` with each slicing (whole, slices smaller than a page, of a
// page, larger than the file), plus a plain file and an empty one.
std::vector<FixtureFile> FixtureTree(uint8_t filter, uint32_t contentSize);

// Writes a new pack at `path` (library form) through VFileSys with the default key: creates it,
// creates and fills every file, deletes the files listed in `deleteAfter` (so the pack has free
// blocks and deleted names), and unloads. When `uuid` is not null the pack's identity is set to
// those 16 bytes afterwards, so that sequence and file-set files can name the pack. False when a
// step fails.
bool WriteFixturePack(const std::u16string& path, uint32_t unitSize, uint64_t dataStart,
                      const std::vector<FixtureFile>& files, const std::vector<std::u16string>& deleteAfter,
                      const uint8_t* uuid);

// A ZIP archive that stores (method 0) each entry {name, bytes}.
std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries);

}  // namespace kaz::fuzz

namespace kaz::fuzz {

// Two packs built once per process from FixtureTree (zlib and LZMA files), with the fixed
// identities kFixtureUuid[0] and [1], kept as bytes together with the content of every file.
// The same inputs name them in every process, so seeds written by one run serve the next.
struct FixtureSet {
  std::vector<uint8_t> pack[2];
  std::map<std::u16string, std::vector<uint8_t>> files[2];
  uint32_t nameCount[2] = {0, 0};
};
extern const uint8_t kFixtureUuid[2][16];
const FixtureSet& Fixtures();

}  // namespace kaz::fuzz
