/*
 * Reserves a unique temporary name beside a target, moves the finished file into place and clears
 * away what is left. Begin first removes stale leftovers and then claims a stem by creating its
 * lock file; the caller builds the file at path() and calls Commit, or lets Discard or the
 * destructor drop it. Cleanup finds files by their shared stem in a fresh directory listing, so it
 * also catches files that other code named after the temporary.
 */
#include "partial_file.h"

#include <cstdio>
#include <map>
#include <vector>

namespace kaztool {

namespace {

const char kPartTag[] = ".part-";

// The directory part of `path` ("" or ending in a separator) and its last name.
void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  // The separator stays with the directory, so the two parts can simply be joined again:
  // "out/a.kaz" gives "out/" and "a.kaz", while "a.kaz" gives "" and "a.kaz".
  size_t cut = std::string::npos;
  for (size_t i = path.size(); i > 0; --i) {
    if (sys::IsSeparator(path[i - 1])) {
      cut = i;
      break;
    }
  }
  if (cut == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, cut);
    *name = path.substr(cut);
  }
}

// The names in `directory` that belong to temporaries of `targetName`, grouped by stem
// (targetName + ".part-" + token; the token holds no '.' or '_').
std::map<std::string, std::vector<std::string>> PartialNames(const std::string& directory,
                                                              const std::string& targetName) {
  std::map<std::string, std::vector<std::string>> stems;
  std::vector<std::string> names;
  std::string error;
  // A directory that cannot be listed yields no stems, so its callers delete no temporaries.
  if (!sys::ListDirectory(directory.empty() ? "." : directory, &names, &error)) return stems;
  const std::string prefix = targetName + kPartTag;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // For the target a.kaz, both "a.kaz.part-12-0.kaz" and "a.kaz.part-12-0.lock" fall under the
    // stem "a.kaz.part-12-0". A name with an empty token, or with nothing after it, is skipped.
    const size_t end = name.find_first_of("._", prefix.size());
    if (end == prefix.size() || end == std::string::npos) continue;
    stems[name.substr(0, end)].push_back(name);
  }
  return stems;
}

void RemoveAll(const std::string& directory, const std::vector<std::string>& names, const std::string& keep) {
  for (const std::string& name : names) {
    if (name != keep) sys::RemoveFile(directory + name);
  }
}

}  // namespace

size_t RemoveStalePartialFiles(const std::string& target) {
  std::string directory, name;
  SplitPath(target, &directory, &name);
  size_t removed = 0;
  for (const auto& [stem, names] : PartialNames(directory, name)) {
    const std::string lockName = stem + ".lock";
    sys::FileLock probe;
    const bool hasLock = sys::Exists(directory + lockName);
    // A lock that cannot be taken is held by a live run: its files stay.
    if (hasLock && !probe.TakeOver(directory + lockName)) continue;
    // The lock file is spared here and removed last, so the lock is held while the other files go.
    // A stem without a lock file has no owner to ask and is cleared at once.
    RemoveAll(directory, names, lockName);
    probe.Release();
    if (hasLock) sys::RemoveFile(directory + lockName);
    // Counts stems, not files: a temporary and its lock file add one.
    ++removed;
  }
  return removed;
}

PartialFile::~PartialFile() {
  if (active_) Discard();
}

void KillHereIfAsked(const char* point) {
  std::string value;
  if (sys::GetEnv("KAZ_TEST_KILL_AT", &value) && value == point) sys::KillSelf();
}

bool PartialFile::Begin(const std::string& target, std::string* error, const char* extension) {
  target_ = target;
  SplitPath(target, &directory_, &targetName_);
  const std::string& name = targetName_;
  RemoveStalePartialFiles(target);
  const uint32_t pid = sys::ProcessId();
  for (uint32_t n = 0; n < 1000; ++n) {
    char token[32];
    std::snprintf(token, sizeof token, "%u-%u", pid, n);
    stemName_ = name + kPartTag + token;
    bool exists = false;
    if (lock_.Create(directory_ + stemName_ + ".lock", &exists, error)) {
      path_ = directory_ + stemName_ + extension;
      active_ = true;
      return true;
    }
    // Only a name that is already taken leads to the next number, such as 4711-0 and then 4711-1;
    // another failure ends the search with the system's message.
    if (!exists) return false;
  }
  *error = "no free name for a temporary file";
  return false;
}

bool PartialFile::Commit(bool* exists, std::string* error) {
  if (!sys::MoveIntoPlace(path_, target_, exists, error)) {
    Discard();
    return false;
  }
  Discard();  // what is left: the lock and any file named after the temporary
  return true;
}

void PartialFile::Discard() {
  if (!active_) return;
  // Cleared first, so the destructor does nothing after a Commit or an earlier Discard.
  active_ = false;
  const std::string lockName = stemName_ + ".lock";
  const auto stems = PartialNames(directory_, targetName_);
  const auto mine = stems.find(stemName_);
  if (mine != stems.end()) RemoveAll(directory_, mine->second, lockName);
  // Release closes the lock file, which has to happen before its removal on systems that refuse to
  // delete an open file.
  lock_.Release();
  sys::RemoveFile(directory_ + lockName);
}

}  // namespace kaztool
