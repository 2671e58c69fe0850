// kaz extract PACK [PATH] DEST: entries of a pack as native files below DEST.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pack_access.h"
#include "partial_file.h"
#include "system.h"
#include "text.h"
#include "tool.h"
#include "tree_side.h"

namespace kaztool {

namespace {

// The last separator of a native path, npos when there is none.
size_t LastSeparator(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (sys::IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string::npos;
}

// Files being extracted are written as "<directory>/.kaz-part-<pid>-<n>" and then moved over
// their names.
constexpr char kPartPrefix[] = ".kaz-part-";

// Whether `name` is such a file's name; *pid the process that wrote it.
bool IsPartName(const std::string& name, uint32_t* pid) {
  const size_t prefix = sizeof(kPartPrefix) - 1;
  if (name.compare(0, prefix, kPartPrefix) != 0) return false;
  const size_t dash = name.find('-', prefix);
  if (dash == std::string::npos || dash == prefix || dash - prefix > 10 || dash + 1 == name.size()) return false;
  uint64_t value = 0;
  for (size_t i = prefix; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  for (size_t i = dash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  if (value == 0 || value > UINT32_MAX) return false;
  *pid = static_cast<uint32_t>(value);
  return true;
}

// Removes what extractions that were killed part-way left in `directory`: the files of processes
// that no longer run (this run has written none yet, so one with its own identifier is an earlier
// process's). Returns the other names the directory holds (none when it does not exist yet).
std::set<std::string> RemoveStaleParts(const std::string& directory) {
  std::vector<std::string> names;
  std::string error;
  std::set<std::string> kept;
  if (!sys::ListDirectory(directory, &names, &error)) return kept;
  for (std::string& name : names) {
    uint32_t pid = 0;
    if (IsPartName(name, &pid) && (pid == sys::ProcessId() || !sys::ProcessAlive(pid))) {
      sys::RemoveFile(directory + "/" + name);
    } else {
      kept.insert(std::move(name));
    }
  }
  return kept;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  sys::PathStatus st;
  if (sys::Status(path, true, &st, nullptr)) {
    if (st.isDirectory) return true;
    *error = path + ": exists and is not a directory";
    return false;
  }
  const size_t cut = LastSeparator(path);
  // Stop at a root: "/" on POSIX, "C:\" on Windows.
  const bool atRoot = cut == std::string::npos || cut == 0 || (cut == 2 && path[1] == ':');
  if (!atRoot && !MakeDirectories(path.substr(0, cut), error)) return false;
  std::string why;
  if (!sys::MakeDirectory(path, &why)) {
    *error = path + ": cannot create the directory: " + why;
    return false;
  }
  return true;
}

// Every component below the pack's root must be a plain name, so that a hostile pack cannot
// write outside DEST.
bool SafeRelativePath(const std::u16string& inner) {
  // Starts at 1 to skip the leading backslash: "\\maps\\town" is checked as "maps" and then
  // "town". The test with <= also checks the empty last part of a path that ends in a backslash.
  size_t start = 1;
  while (start <= inner.size()) {
    size_t end = inner.find(u'\\', start);
    if (end == std::u16string::npos) end = inner.size();
    if (!IsSafeEntryName(inner.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

int RunExtract(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& pack = pos[0];
  const std::string& dest = pos.back();
  std::u16string inner = u"\\";
  if (pos.size() == 3 && !PackPathFromUser(pos[1], &inner)) {
    return ctx.Usage("bad path inside the pack: '" + pos[1] + "'");
  }
  int status = kExitOk;
  uint32_t jobs = 1;
  if (!ReadJobs(ctx, &jobs, &status)) return status;
  std::vector<PackEntry> entries;
  if (status = ListPack(ctx, pack, inner, &entries); status != kExitOk) return status;
  Root* root = ctx.root();
  std::string error;
  if (!MakeDirectories(dest, &error)) {
    ctx.Error("", error);
    return kExitFailure;
  }
  uint64_t totalBytes = 0;
  for (const PackEntry& e : entries) totalBytes += e.size;
  ctx.progress().Start("extracting", totalBytes, true);
  // Messages, the progress bar and the counts are shared by the reading threads.
  std::mutex lock;
  uint64_t done = 0;
  uint32_t files = 0, directories = 0, problems = 0;
  // A directory that cannot be made is named once, not again for each entry below it, and so is
  // a failure to create files in one directory for one reason; the count at the end has them all.
  std::set<std::string> reported;
  auto problem = [&](const std::string& file, const std::string& what, int32_t code,
                     const std::string& onceKey = std::string()) {
    std::lock_guard<std::mutex> hold(lock);
    ++problems;
    if (!onceKey.empty() && !reported.insert(onceKey).second) return;
    ctx.progress().Clear();
    if (code > 0) ctx.LibraryError(file, what, code);
    else ctx.Error(file, what);
  };
  const std::string base = sys::IsSeparator(dest.back()) ? dest.substr(0, dest.size() - 1) : dest;
  // Directories first, in listing order, so that the files can then be written in any order.
  std::vector<const PackEntry*> toRead;
  for (const PackEntry& e : entries) {
    const std::string shown = pack + ": " + DisplayPackPath(e.path);
    if (e.path == u"\\") continue;
    if (!SafeRelativePath(e.path)) {
      problem(shown, "skipped: the name cannot be used as a file name", 0);
      continue;
    }
    const std::string native = base + "/" + DisplayPackPath(e.path);
    if (!e.IsDirectory()) {
      toRead.push_back(&e);
    } else if (!MakeDirectories(native, &error)) {
      problem("", error, 0, error);
    } else {
      ++directories;
    }
  }
  // What each directory that files go into holds already: a file is opened before it is replaced
  // only when its name is there.
  std::map<std::string, std::set<std::string>> present;
  for (const PackEntry* e : toRead) {
    const std::string native = base + "/" + DisplayPackPath(e->path);
    const std::string directory = native.substr(0, LastSeparator(native));
    if (present.count(directory) == 0) present[directory] = RemoveStaleParts(directory);
  }
  // Each file on one of the -j threads, in pieces of at most 1 MiB per thread.
  ForEachParallel(toRead.size(), jobs, [&](size_t i) {
    const PackEntry& e = *toRead[i];
    const std::string shown = pack + ": " + DisplayPackPath(e.path);
    const std::string native = base + "/" + DisplayPackPath(e.path);
    std::string why;
    const size_t cut = LastSeparator(native);
    if (!MakeDirectories(native.substr(0, cut), &why)) {
      problem("", why, 0, why);
      return;
    }
    // Written under a name of its own in the same directory and moved over its name only when
    // complete: a file that is there already stays whole if the read or the write fails (or the
    // process is killed: the next extraction into the directory removes what it left), and keeps
    // its permission bits when it is replaced.
    const std::string temp =
        native.substr(0, cut) + "/" + kPartPrefix + std::to_string(sys::ProcessId()) + "-" + std::to_string(i);
    sys::File existing;
    std::string ignored;
    const bool replacing = present.at(native.substr(0, cut)).count(native.substr(cut + 1)) != 0 &&
                           existing.OpenForReading(native, &ignored);
    sys::File out;
    std::string writeError;
    if (!out.Create(temp, &writeError, replacing ? &existing : nullptr)) {
      problem(native, "cannot create: " + writeError, 0, native.substr(0, cut) + "\n" + writeError);
      return;
    }
    existing.Close(&ignored);
    auto sink = [&](const uint8_t* data, uint32_t size) {
      if (!out.WriteAll(data, size, &writeError)) return false;
      std::lock_guard<std::mutex> hold(lock);
      done += size;
      ctx.progress().Update(done);
      return true;
    };
    std::string what;
    int32_t code = 0;
    bool ok = ReadPackFile(*root, e, sink, &code, &what);
    if (!out.Close(&writeError) && ok) {
      code = -1;
      ok = false;
    }
    if (!ok) {
      if (code == -1) problem(native, "cannot write: " + writeError, 0);
      else problem(shown, what, code);
      sys::RemoveFile(temp);
      return;
    }
    KillHereIfAsked("extract-before-move");
    if (!sys::MoveOver(temp, native, &writeError)) {
      problem(native, "cannot create: " + writeError, 0);
      sys::RemoveFile(temp);
      return;
    }
    std::lock_guard<std::mutex> hold(lock);
    ++files;
  });
  ctx.progress().Finish();
  std::printf("%s: extracted %s, %s, %s into %s\n", pack.c_str(), Counted(files, "file", "files").c_str(),
              Counted(directories, "directory", "directories").c_str(), HumanBytes(done).c_str(), dest.c_str());
  if (problems != 0) {
    ctx.Error(pack, std::to_string(problems) + (problems == 1 ? " entry" : " entries") + " could not be extracted");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kaztool
