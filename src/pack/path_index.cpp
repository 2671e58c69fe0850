// The hash index of a read-only pack's paths.
#include "pack/path_index.h"

#include <new>

#include "pack/pack_path.h"

namespace kaz {

namespace {

// A code unit as the path order compares it: ASCII letters folded to lower case.
inline uint32_t Folded(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<uint32_t>(c - u'A' + u'a') : static_cast<uint32_t>(c);
}

uint64_t HashOf(std::u16string_view path) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ path.size();
  for (char16_t c : path) h = (h ^ Folded(c)) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

}  // namespace

bool PathIndex::Reset(size_t count, const std::deque<NameSlot>* names) {
  names_ = names;
  cells_.clear();
  // At most two thirds full, so that a probe for a missing path ends after a few cells.
  const size_t size = count + count / 2 + 1;
  try {
    cells_.assign(size, kNone);
  } catch (const std::bad_alloc&) {
    cells_ = std::vector<uint32_t>();
    return false;
  }
  return true;
}

size_t PathIndex::Home(std::u16string_view path) const {
  // The top 32 bits of the hash scaled to the table: every cell can be a home.
  return static_cast<size_t>(((HashOf(path) >> 32) * cells_.size()) >> 32);
}

void PathIndex::Insert(uint32_t fileIndex) {
  size_t at = Home((*names_)[fileIndex].name);
  while (cells_[at] != kNone) at = at + 1 == cells_.size() ? 0 : at + 1;
  cells_[at] = fileIndex;
}

uint32_t PathIndex::Find(std::u16string_view path) const {
  if (cells_.empty()) return kNone;
  for (size_t at = Home(path);; at = at + 1 == cells_.size() ? 0 : at + 1) {
    const uint32_t index = cells_[at];
    if (index == kNone) return kNone;
    const PackName& name = (*names_)[index].name;
    if (name.size() == path.size() && PackPathsEqual(name, path)) return index;
  }
}

void PathIndex::Clear() {
  cells_ = std::vector<uint32_t>();
  names_ = nullptr;
}

}  // namespace kaz
