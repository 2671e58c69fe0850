// Records which pack files were opened, in order of first opening, and writes the sequence file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kaz {

class KAZ_IO;

using PackUuid = std::array<uint8_t, 16>;

// One recorder of (pack, file index) pairs. A pair is recorded once, at its first opening. Packs
// are numbered in order of their first appearance with an 8-bit ordinal, so a recorder holds at
// most 256 packs between two clears: opens of further packs are not recorded (the file format
// could name them, but the ordinals could not tell them apart). No lock: callers serialise.
class FileSequence {
 public:
  static constexpr size_t kMaxPacks = 256;

  FileSequence() = default;
  FileSequence(const FileSequence&) = delete;
  FileSequence& operator=(const FileSequence&) = delete;

  // Records the pair unless it was recorded before. Returns false only when the pack would be the
  // 257th distinct one (nothing is recorded then).
  bool AddAccess(const PackUuid& pack, uint32_t fileIndex);

  // Forgets every entry and every pack ordinal.
  void Clear();

  // Writes the sequence file to `path` through `io`: tag "DATA" (written last), then groups of
  // (uuid, count, indices). Sorted: one group per pack in order of first appearance; unsorted:
  // a new group whenever the run of one pack's files is interrupted. On failure logs and returns
  // false with the code of the failing step (13, 3, 6, 10, 7 or 28); a file left behind then does
  // not begin with the tag. The recorder is not changed.
  bool WriteFile(KAZ_IO& io, const std::u16string& path, bool sorted) const;

  // Number of distinct pairs recorded.
  size_t EntryCount() const { return sequence_.size(); }

 private:
  struct Entry {
    uint8_t packOrdinal;
    uint32_t fileIndex;
  };

  // Whether a pair was recorded: one bit per file index below kDenseIndices for each pack
  // ordinal (grown as indices arrive), a set for the rare larger ones. Opens of files already
  // recorded are the common case and cost a bit test.
  static constexpr uint32_t kDenseIndices = 1u << 22;
  bool FirstSeen(uint8_t ordinal, uint32_t fileIndex);

  std::vector<Entry> sequence_;
  std::vector<std::vector<uint64_t>> seenBits_;
  std::set<std::pair<uint8_t, uint32_t>> seenEntries_;
  std::map<PackUuid, uint8_t> packOrdinals_;
};

}  // namespace kaz
