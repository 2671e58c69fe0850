// The reader of sequence files (the output of OutputSequenceFile) for the pack rewrite.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cache/file_sequence.h"

namespace kaz {

// One group of a sequence file: a pack's identity and file indices in the order of the file.
struct SequenceGroup {
  PackUuid uuid{};
  std::vector<uint32_t> fileIndices;
  std::set<uint32_t> indexSet;  // the same indices, for membership tests
};

// Reads the whole sequence file at `path` (absolute, Windows form) and appends its groups to
// `groups` in file order; a group with no indices is kept. On failure logs a line naming `path`
// and returns false: code 4 (cannot open), 5 (read failed), or the code of the failing size query
// or allocation; a file not beginning with "DATA" or with a group that does not fit sets no code.
// `groups` may then hold the groups parsed before the fault.
bool ReadBinFile(const std::u16string& path, std::vector<SequenceGroup>* groups);

}  // namespace kaz
