// What a rewrite of a pack can leave beside it when it is stopped, and how the next user of the
// pack resolves it.
//
// A rewrite builds the new pack as the pack path plus ".new" and puts it in the place of the pack
// in one atomic replace, so it never leaves the pack missing. Earlier versions swapped the files
// with two renames (the pack to the path plus ".old", then ".new" to the pack) and could be
// stopped between them; a pack file may therefore be found missing beside a complete ".new"
// (written and closed before ".old" was made) and/or an ".old" (the previous pack, whole).
#pragma once

#include <functional>
#include <string>

namespace kaz {

// The file operations a rewrite uses, replaceable so that tests can fail or stop them. Each
// returns true on success.
struct RewriteFileOps {
  // platform::ReplaceNativeFile: `from` flushed and put in the place of `to` in one step.
  std::function<bool(const std::u16string& from, const std::u16string& to)> replace;
  // platform::RenameNativeFile followed by a sync of the directory: never replaces `to`.
  std::function<bool(const std::u16string& from, const std::u16string& to)> rename;
  // Removes a file; true when none is left at the path (also when there was none).
  std::function<bool(const std::u16string& path)> remove;

  // The native operations.
  static RewriteFileOps Native();
};

std::u16string NewPackPathOf(const std::u16string& pack);  // pack + ".new"
std::u16string OldPackPathOf(const std::u16string& pack);  // pack + ".old"

// Whether the file at `path` holds a complete pack as a rewrite leaves it after its tables were
// written: a version-2 header, not marked dirty, with a root entry and tables inside the file.
bool IsCompletePackFile(const std::u16string& path);

// When no file is at `pack` but a rewrite left one that holds the pack (a complete ".new",
// preferred, since it was finished; else an ".old"), renames that one to `pack`. Other files are
// left alone. True when a file is at `pack` afterwards. When none can be put there and a leftover
// is the reason, a line (prefixed by `caller`, such as "KAZHelper::Mount()") names it and says
// what to do; the last-error code is left as it was.
bool RestoreMissingPack(const std::u16string& pack, const char16_t* caller,
                        const RewriteFileOps& ops = RewriteFileOps::Native());

// Before a rewrite of `pack`: RestoreMissingPack, then removes a stray ".new" (an unfinished
// rewrite, with its backup file) and a stray ".old" (a stale copy) beside the pack. True when the
// pack is in place and no ".new" is left; a ".new" that cannot be removed gives a line naming it.
// An ".old" that stays only gives a line.
bool ClearRewriteLeftovers(const std::u16string& pack, const RewriteFileOps& ops = RewriteFileOps::Native());

}  // namespace kaz
