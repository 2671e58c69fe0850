// kaz extract PACK [PATH] DEST: entries of a pack as native files below DEST.
#include <cstdio>
#include <cstring>
#include <set>

#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// The last separator of a native path, npos when there is none.
size_t LastSeparator(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (sys::IsSeparator(path[i - 1])) return i - 1;
  }
  return std::string::npos;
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
  std::vector<PackEntry> entries;
  if (const int status = ListPack(ctx, pack, inner, &entries); status != kExitOk) return status;
  Root* root = ctx.root();
  std::string error;
  if (!MakeDirectories(dest, &error)) {
    ctx.Error("", error);
    return kExitFailure;
  }
  uint64_t totalBytes = 0;
  for (const PackEntry& e : entries) totalBytes += e.size;
  ctx.progress().Start("extracting", totalBytes, true);
  uint64_t done = 0;
  uint32_t files = 0, directories = 0, problems = 0;
  // A directory that cannot be made is named once, not again for each entry below it, and so is
  // a failure to create files in one directory for one reason; the count at the end has them all.
  std::set<std::string> reported;
  auto reportOnce = [&](const std::string& key, const std::string& file, const std::string& what) {
    if (reported.insert(key).second) ctx.Error(file, what);
  };
  const std::string base = sys::IsSeparator(dest.back()) ? dest.substr(0, dest.size() - 1) : dest;
  for (const PackEntry& e : entries) {
    const std::string shown = pack + ": " + DisplayPackPath(e.path);
    if (e.path == u"\\") continue;
    if (!SafeRelativePath(e.path)) {
      ctx.Error(shown, "skipped: the name cannot be used as a file name");
      ++problems;
      continue;
    }
    const std::string native = base + "/" + DisplayPackPath(e.path);
    if (e.IsDirectory()) {
      if (!MakeDirectories(native, &error)) {
        reportOnce(error, "", error);
        ++problems;
      } else {
        ++directories;
      }
      continue;
    }
    const size_t cut = LastSeparator(native);
    if (!MakeDirectories(native.substr(0, cut), &error)) {
      reportOnce(error, "", error);
      ++problems;
      continue;
    }
    sys::File out;
    std::string writeError;
    if (!out.Create(native, &writeError)) {
      reportOnce(native.substr(0, cut) + "\n" + writeError, native, "cannot create: " + writeError);
      ++problems;
      continue;
    }
    auto sink = [&](const uint8_t* data, uint32_t size) {
      if (!out.WriteAll(data, size, &writeError)) return false;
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
      if (code == -1) ctx.Error(native, "cannot write: " + writeError);
      else if (code == 0) ctx.Error(shown, what);
      else ctx.LibraryError(shown, what, code);
      sys::RemoveFile(native);
      ++problems;
      continue;
    }
    ++files;
  }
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
