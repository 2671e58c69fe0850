// The path lookup of a read-only pack: an open-addressing hash index of file indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "pack/file_entry.h"

namespace kaz {

// Maps a path, with ASCII letters folded as the pack's path order folds them (two paths are the
// same entry exactly when ComparePackPaths finds them equal), to the file index whose Name Table
// slot holds it. Holds 4 bytes a slot and about 1.5 slots per entry; the names themselves are
// the slots'. Built once after a load and read from any number of threads; never changed while
// it is read.
class PathIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Makes room for `count` entries and empties the index; false when memory runs out.
  bool Reset(size_t count, const std::deque<NameSlot>* names);
  // REQUIRES: Reset with room for it, and no entry of the same path inserted before.
  void Insert(uint32_t fileIndex);
  // The file index of `path`, or kNone.
  uint32_t Find(std::u16string_view path) const;
  void Clear();
  bool Empty() const { return cells_.empty(); }

 private:
  size_t Home(std::u16string_view path) const;

  std::vector<uint32_t> cells_;
  const std::deque<NameSlot>* names_ = nullptr;
};

}  // namespace kaz
