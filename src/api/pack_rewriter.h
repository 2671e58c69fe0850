// Rewrites one pack so that the files of its sequence group lie first, in recorded order.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/read_bin_file.h"
#include "kaz.h"

namespace kaz {

class KAZHelper;

// Works through a root object of its own (initialised, with nothing mounted, not shared with a
// host): mounts the old pack read-only at "old_data", creates the new pack beside it (the pack
// path plus ".new") at "new_data", copies the group's files in list order and then every other
// entry in depth-first path order, unmounts both and swaps the files. The root and the groups are
// not owned and must outlive the object. Not copyable.
class PackRewriter {
 public:
  // `workDirectory` is the root's work directory, against which relative pack paths resolve.
  PackRewriter(KAZHelper* root, const std::vector<SequenceGroup>* groups,
               const std::u16string& workDirectory);
  PackRewriter(const PackRewriter&) = delete;
  PackRewriter& operator=(const PackRewriter&) = delete;

  // Rewrites the pack of `packSpec` with the first group of the pack's identity. True when the pack
  // file under its name is the rewritten one. On failure the code and log line of the failing
  // step remain, and a complete pack is left under the original name: the old one, or the new
  // one if only the removal of the old one failed (it is then left as the path plus ".old"). The
  // new file is removed on every failure, unless the old one could not be put back after the
  // swap went wrong half way; both are then kept (".new" and ".old") and a line says so.
  bool Rewrite(const SequencePackSpec& packSpec);

 private:
  const SequenceGroup* FindGroup(const uint8_t uuid[16]) const;
  bool CopyRecorded(uint32_t oldId, uint32_t newId, const SequenceGroup& group,
                    const std::u16string& shownPath);
  // Copies the entries below `directory` ("" is the pack's root) that are not in `recorded`.
  bool CopyOthers(uint32_t oldId, uint32_t newId, const std::u16string& directory,
                  const std::set<uint32_t>& recorded);
  // Puts `fresh` in the place of `pack`, keeping `pack` aside until that has worked.
  bool Replace(const std::u16string& pack, const std::u16string& fresh,
               const std::u16string& shownPath);
  // Removes the new pack file.
  static void Discard(const std::u16string& fresh);

  KAZHelper* root_;
  const std::vector<SequenceGroup>* groups_;
  std::u16string workDirectory_;
};

}  // namespace kaz
