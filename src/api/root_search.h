// The search over the mounted roots that cover a path: packs first (by default), each kind in
// ascending file system ID order, first success wins. Included by the root's source files only.
#pragma once

#include "api/kaz_helper.h"
#include "foundation/path.h"

namespace kaz {

// `op(IFileSys*, relativePath)` returns true on success; the search stops there.
template <typename Op>
bool KAZHelper::SearchRoots(const std::u16string& absolute, Op op) {
  auto pass = [&](uint32_t kind) {
    for (auto& [id, entry] : mountTable_) {
      IFileSys* fs = entry.fileSystem.get();
      if (fs->GetType() != kind || !IsSameOrSubPath(absolute, entry.mountPoint)) continue;
      if (op(fs, RelativeToMountPoint(entry.mountPoint, absolute))) return true;
    }
    return false;
  };
  const uint32_t first = packsFirst_ ? kPackFileSys : kNativeFileSys;
  const uint32_t second = packsFirst_ ? kNativeFileSys : kPackFileSys;
  return pass(first) || pass(second);
}

}  // namespace kaz
