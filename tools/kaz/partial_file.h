// A file built beside its final name and moved there only when complete, so that a run that is
// killed or fails never leaves a half-built file under that name and never blocks the next run.
//
// The file is built as TARGET.part-<pid>-<n>.kaz (or another extension), with the lock file TARGET.part-<pid>-<n>.lock
// that this process holds exclusively while it builds (the system lets go of the lock when the
// process dies, also by a kill). Every name is unique, so nothing a killed run left is in the
// way; the next run for the same target removes each such temporary, with every file named
// after it (the library's backup of the temporary pack), whose lock no live process holds.
#pragma once

#include <string>

#include "system.h"

namespace kaztool {

class PartialFile {
 public:
  PartialFile() = default;
  // Discards the temporary unless it was committed.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Removes the stale temporaries of `target` and reserves a new one whose name ends in
  // `extension` (its lock file is created and held; the temporary itself is not created). False
  // with a message when no lock file can be made.
  bool Begin(const std::string& target, std::string* error, const char* extension = ".kaz");
  // The temporary file's native path.
  const std::string& path() const { return path_; }
  // Moves the complete, closed temporary to the target, never replacing an existing one, and
  // removes the lock. False (*exists when the target exists) with the temporary discarded.
  bool Commit(bool* exists, std::string* error);
  // Removes the temporary, every file named after it, and the lock.
  void Discard();

 private:
  std::string directory_;  // "" or ending in a separator
  std::string targetName_;  // the target's last name
  std::string stemName_;   // targetName_ plus ".part-<pid>-<n>"
  std::string target_;
  std::string path_;
  sys::FileLock lock_;
  bool active_ = false;
};

// Removes the temporaries of `target` that no live process holds; returns how many.
size_t RemoveStalePartialFiles(const std::string& target);

// For tests of what a killed run leaves: when the environment variable KAZ_TEST_KILL_AT names
// `point` ("pack-before-tables", "pack-before-move", "compact-before-rewrite",
// "extract-before-move"), the tool kills itself there.
void KillHereIfAsked(const char* point);

}  // namespace kaztool
