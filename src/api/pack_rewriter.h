// Rewrites one pack so that the files of its sequence group lie first, in recorded order.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/read_bin_file.h"
#include "api/rewrite_leftovers.h"
#include "kaz.h"

namespace kaz {

class KAZHelper;

// Works through a root object of its own (initialised, with nothing mounted, not shared with a
// host): mounts the old pack read-only at "old_data" under the pack's lock, held until the end so
// that no writer changes the pack while it is read or before it is replaced; creates the new pack
// beside it (the pack path plus ".new") at "new_data", copies the group's files in list order and
// then every other entry in depth-first path order, unmounts both (the new pack's tables are
// written then) and puts the new pack in the place of the old one in one atomic, durable replace:
// at every moment, also across a kill or a power cut, the pack path names either the whole old
// pack or the whole new one. The root and the groups are not owned and must outlive the object.
// Not copyable.
class PackRewriter {
 public:
  // `workDirectory` is the root's work directory, against which relative pack paths resolve.
  PackRewriter(KAZHelper* root, const std::vector<SequenceGroup>* groups,
               const std::u16string& workDirectory);
  PackRewriter(const PackRewriter&) = delete;
  PackRewriter& operator=(const PackRewriter&) = delete;

  // Rewrites the pack of `packSpec` with the first group of the pack's identity: the one entry
  // point for one pack. First resolves what an earlier, stopped rewrite left (see
  // ClearRewriteLeftovers: a missing pack is put back, a stray ".new" and ".old" are removed).
  // True when the pack file under its name is the rewritten one. On failure the code and log line
  // of the failing step remain, the old pack is left under its name and the new file is removed.
  bool Rewrite(const SequencePackSpec& packSpec);

  // For tests: the file operations of the leftover handling and the final replace.
  void SetFileOpsForTesting(RewriteFileOps ops) { ops_ = std::move(ops); }
  // For tests: called once the pack was first loaded, just before its lock is taken.
  void SetBeforeLockForTesting(std::function<void()> hook) { beforeLock_ = std::move(hook); }

 private:
  const SequenceGroup* FindGroup(const uint8_t uuid[16]) const;
  // Creates every directory below `directory` ("" is the root) in path order, each with its own
  // filter type, so that files copied into them find them as they were.
  bool CreateDirectories(uint32_t oldId, uint32_t newId, const std::u16string& directory);
  bool CopyRecorded(uint32_t oldId, uint32_t newId, const SequenceGroup& group,
                    const std::u16string& shownPath);
  // Copies the entries below `directory` ("" is the pack's root) that are not in `recorded`.
  bool CopyOthers(uint32_t oldId, uint32_t newId, const std::u16string& directory,
                  const std::set<uint32_t>& recorded);
  // Puts `fresh` in the place of `pack` in one step; on failure `pack` stays and `fresh` goes.
  bool Replace(const std::u16string& pack, const std::u16string& fresh,
               const std::u16string& shownPath);
  // Removes the new pack file.
  void Discard(const std::u16string& fresh);

  KAZHelper* root_;
  const std::vector<SequenceGroup>* groups_;
  std::function<void()> beforeLock_;
  std::u16string workDirectory_;
  RewriteFileOps ops_ = RewriteFileOps::Native();
};

}  // namespace kaz
