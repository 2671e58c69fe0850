// The records of a version-1 pack as far as the upgrade and the pack summary read them: header,
// block header and descriptor entry, and the full paths that the entries' parent links form.
// Decoding over byte buffers; only ReadV1Header reads a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/kaz_io.h"

namespace kaz {

constexpr uint32_t kV1HeaderSize = 156;
constexpr uint32_t kV1DataStart = 156;  // the data area follows the header

// Plain entry: {"daeh", n, name[n], contentSize, storedSize, flags, firstBlock, parent,
// 28 unused bytes, "liat"}: 60 + n bytes.
constexpr uint32_t kV1EntryFixedSize = 60;
constexpr uint32_t kV1EntryHeadSize = 8;  // tag and name length
// Names longer than this do not fit the reader's 512-byte name buffer (with its terminator).
constexpr uint32_t kV1MaxNameBytes = 511;
// The largest stored form of an entry with a name of kV1MaxNameBytes: the wide scramble variant
// makes four bytes of every plain byte (the narrow one two, AES 17 at most more than the plain).
constexpr uint32_t kV1MaxSavedSize = 4 * (kV1EntryFixedSize + kV1MaxNameBytes);

constexpr uint32_t kV1DirectoryFlag = 0x2;

// Header byte 67: how the descriptor entries are stored.
enum : uint8_t {
  kV1EntriesPlain = 0,
  kV1EntriesScrambled = 1,  // 2 and above: AES with the pack's key
};
// Header byte 66: the compression of every file.
enum : uint8_t { kV1CompressionZlib = 0, kV1CompressionLzma = 1 };

// The fields of the 156-byte version-1 header that are read.
struct V1Header {
  uint8_t magic[4] = {0, 0, 0, 0};
  uint32_t version = 0;     // offset 4: 0 in a version-1 pack
  uint32_t unitSize = 0;    // offset 8
  uint32_t packKind = 0;    // offset 12
  uint32_t freeUnits = 0;   // offset 16
  uint32_t fblHead = 0;     // offset 20: first free block, 0 when none
  uint32_t fdtOffset = 0;   // offset 24: 0 when the pack has no descriptor table
  uint8_t compression = 0;  // offset 66
  uint8_t protection = 0;   // offset 67
  uint8_t seedId = 0;       // offset 68
};

void DecodeV1Header(const uint8_t in[kV1HeaderSize], V1Header* header);

// 0 for a version-1 header, 16 when the magic is not "kaz ", 34 when the version field is not 0.
int32_t CheckV1HeaderIdentity(const V1Header& header);

// Reads and checks the header at the current position of a freshly opened file. Codes: 5 a
// failed or short read, 16, 34 (CheckV1HeaderIdentity).
bool ReadV1Header(KAZ_IO& io, IOHandle h, V1Header* header);

// The tags of version-1 records.
extern const uint8_t kV1DataTag[4];  // "daeh": a block of file data, and the head of an entry
extern const uint8_t kV1FreeTag[4];  // "eerf": a free block
extern const uint8_t kV1TailTag[4];  // "liat": the end of an entry

// The version-1 block header {tag, unitCount, next:32, 4 bytes without meaning}.
struct V1BlockHeader {
  uint8_t tag[4] = {0, 0, 0, 0};
  uint32_t unitCount = 0;
  uint32_t next = 0;
};
void DecodeV1BlockHeader(const uint8_t in[16], V1BlockHeader* block);
bool HasTag(const uint8_t* bytes, const uint8_t tag[4]);

// One descriptor entry. `position` is where the entry begins in the pack; parent links name
// these positions (0: directly below the root).
struct V1Entry {
  std::u16string name;  // the entry's own name, one component
  uint32_t contentSize = 0;
  uint32_t storedSize = 0;
  uint32_t flags = 0;
  uint32_t firstBlock = 0;
  uint32_t parentPosition = 0;
  uint64_t position = 0;
  uint32_t nameBytes = 0;  // n, the length of the stored name; the next entry is 60 + n further
  bool nameConverted = true;  // false when the name bytes do not convert (the name is then empty)

  bool IsDirectory() const { return (flags & kV1DirectoryFlag) != 0; }
};

enum class V1EntryResult {
  kOk,
  kBadHeadTag,   // no "daeh" at the start (or fewer than 4 bytes)
  kBadTailTag,   // no "liat" at 56 + n (or the bytes end before it)
  kNameTooLong,  // n above kV1MaxNameBytes
};

// Decodes the plain form of an entry from in[0..size). The name is taken as UTF-16LE with
// wideNames, else converted from the ANSI code page; bytes that do not convert clear
// nameConverted. `position` is left alone. Only a kOk result sets the fields.
V1EntryResult DecodeV1EntryPlain(const uint8_t* in, size_t size, bool wideNames, V1Entry* entry);

// Whether `name` can be one component of a pack path: not empty, not "." or "..", without
// U+0000, slash or backslash.
bool IsValidV1Component(const std::u16string& name);

enum class V1PathResult {
  kOk,
  kBadName,        // an entry's name is no valid component (see IsValidV1Component)
  kNoParent,       // a parent position that matches no entry
  kParentIsFile,   // a parent position that names a file
  kParentLoop,     // parent links that go round in a circle
};

// The full path of every entry ("\dir\file"), in entry order, by following the parent positions
// up to 0 and joining the names with backslashes. On failure *failed is the index of the entry
// whose path could not be formed and `paths` is unspecified.
V1PathResult BuildV1Paths(const std::vector<V1Entry>& entries, std::vector<std::u16string>* paths,
                          size_t* failed);

}  // namespace kaz
