// A pack described field by field, in the clear: the input format of the structure-aware session
// target and what the seed generator writes for it.
//
// A recipe lists files (content generated from a seed and stored plain, through a filter, or in
// slices, in chains of blocks of a chosen unit count), free blocks among them, raw edits of the
// layout (entry fields, block headers, header fields, names, the backup, blocks placed after the
// tables) and the operations of a writable session. BuildPack lays the pack out as the writer
// would, then applies the edits, then encrypts the FDT and sets every CRC, so that mutations of
// a recipe reach the layout instead of failing the CRC. Every byte string parses to a recipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kaz::fuzz {

struct FileSpec {
  uint8_t kind = 0;        // % 3: 0 directory, 1 plain file, 2 filtered file
  uint8_t filter = 0;      // filtered: filter type 1 + filter % 3 (zlib, LZMA, AES)
  uint8_t sliceCode = 0;   // filtered: slice size SliceSizeOf(sliceCode)
  uint8_t name = 0;        // the last path component, NameOf(name)
  uint8_t parent = 0;      // % (directories so far + 1): 0 the root, k the k-th directory
  uint8_t blockUnits = 0;  // units per block: 1 + blockUnits % 4
  uint16_t contentSize = 0;
  uint32_t contentSeed = 0;
};

// kind % 6 chooses what is edited; `which` the entry, block or name; `field` the field; `mode`
// how `value` is read where it is an offset (OffsetOf).
struct Edit {
  uint8_t kind = 0;
  uint8_t which = 0;
  uint8_t field = 0;
  uint8_t mode = 0;
  uint32_t value = 0;
};

enum EditKind : uint8_t {
  kEditEntry = 0,   // field % 8: index, contentSize, storedSize, flags, firstBlock, filterType,
                    // sliceSize, drop the record (the name stays)
  kEditBlock = 1,   // field % 3: next, unitCount, tag
  kEditHeader = 2,  // field % 10: fblHead, fdtOffset, fdtSize, nameTableOffset, nameTableSize,
                    // dataStart, unitSize, dirty, version, packType
  kEditName = 3,    // field % 4: invalid UTF-8 bytes, a long name (of ASCII, or of 0xFF bytes
                    // that would grow threefold as U+FFFD), a copy of another name, an extra name
                    // slot without entry
  kEditBackup = 4,  // field % 8: fdtOffset, fdtSize, nameTableOffset, nameTableSize, the
                    // completeness mark, fblHead, cut the file to `value` bytes, append a free
                    // record {OffsetOf(value), which}
  kEditTail = 5,    // a block of 1 + field % 4 units after the tables, `next` OffsetOf(value);
                    // its payload copies block `which`
};

// A step of the writable session. kind % 5 chooses it.
struct Op {
  uint8_t kind = 0;
  uint8_t arg = 0;        // the entry (delete, fill) or directory (create) it applies to
  uint8_t filter = 0;     // create: filter type filter % 4 (0 plain)
  uint8_t sliceCode = 0;  // create: SliceSizeOf(sliceCode)
  uint16_t size = 0;      // fill: content size
  uint16_t seed = 0;      // fill: content seed
};

enum OpKind : uint8_t {
  kOpDelete = 0,
  kOpCreateAndFill = 1,
  kOpCreateDirectory = 2,
  kOpCreateEmpty = 3,
  kOpFillExisting = 4,
};

struct Recipe {
  uint8_t unitCode = 0;       // unitSize 512 << (unitCode % 4)
  uint8_t dataStartCode = 0;  // % 4: unitSize, 156, 4096, 156 + 16 * (unitCode >> 4)
  uint8_t cacheCode = 0;      // % 3: cache limit 0, 4096, 1 MiB; / 3 % 2: 0 unsliced files of
                              // more than 512 bytes that the cache does not keep are read as a
                              // stream, 1 only those above the library's size
  uint8_t chunkCode = 0;      // % 5: read pieces of 1, 7, 4096, 65536 bytes, or 3 and 4093 by turns
  uint8_t backupCode = 0;     // % 4: clean; dirty with a complete backup; dirty with an incomplete
                              // backup; dirty without backup
  std::vector<FileSpec> files;
  std::vector<uint8_t> freeBlocks;  // unit count of each free block (1 + value % 8)
  std::vector<Edit> edits;
  std::vector<Op> ops;
};

constexpr size_t kMaxFiles = 24;
constexpr size_t kMaxFreeBlocks = 8;
constexpr size_t kMaxEdits = 24;
constexpr size_t kMaxOps = 12;

Recipe ParseRecipe(const uint8_t* data, size_t size);
std::vector<uint8_t> SerializeRecipe(const Recipe& recipe);

uint32_t SliceSizeOf(uint8_t sliceCode);
// Content sizes are cut so that a file has at most 64 slices (2 for LZMA, whose encoder is slow to
// set up): the work per input stays small.
uint32_t BoundedContentSize(uint32_t size, uint8_t filterType, uint32_t sliceSize);
std::string NameOf(uint8_t name);

// The pack (and its backup, empty when the recipe has none) that a recipe describes.
struct PackImage {
  std::vector<uint8_t> pack;
  std::vector<uint8_t> backup;
  bool hasBackup = false;
};
PackImage BuildPack(const Recipe& recipe);

}  // namespace kaz::fuzz
