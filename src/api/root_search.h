// The search over the mounted roots that cover a path: packs first (by default), each kind in
// ascending file system ID order, first success wins. Included by the root's source files only.
#pragma once

#include "api/kaz_helper.h"
#include "foundation/path.h"

namespace kaz {

// `op(IFileSys*, relativePath)` returns true on success; the search stops there.
template <typename Op>
bool KAZHelper::SearchRoots(const std::u16string& absolute, Op op) {
  // The outermost search builds its relative paths in the root's own string, whose room stays
  // from one search to the next; one that an operation starts within it uses a string of its own.
  std::u16string own;
  std::u16string& rel = searchDepth_ == 0 ? searchPath_ : own;
  struct Depth {
    uint32_t& depth;
    explicit Depth(uint32_t& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(searchDepth_);
  auto pass = [&](uint32_t kind) {
    for (auto& [id, entry] : mountTable_) {
      IFileSys* fs = entry.fileSystem.get();
      if (fs->GetType() != kind || !IsSameOrSubPath(absolute, entry.mountPoint)) continue;
      RelativeToMountPoint(entry.mountPoint, absolute, &rel);
      if (op(fs, rel)) return true;
    }
    return false;
  };
  const uint32_t first = packsFirst_ ? kPackFileSys : kNativeFileSys;
  const uint32_t second = packsFirst_ ? kNativeFileSys : kPackFileSys;
  return pass(first) || pass(second);
}

}  // namespace kaz
