// kaz add PACK SRC [PATH] and kaz rm PACK PATH...: changing the content of a pack.
#include <cstdio>
#include <memory>

#include "host_text.h"
#include "import.h"
#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// The name SRC gets in the pack when no PATH is given: its last component, after resolving
// "." and "..".
bool DefaultTarget(const std::string& source, std::u16string* inner) {
  std::string path;
  if (!sys::RealPath(source, &path)) return false;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    if (sys::IsSeparator(path[i])) cut = i;
  }
  // For "/a/b" the last separator is at 2 and the name is "b". For "/" the rest is empty, so the
  // root of the file system has no default name and the caller asks for PATH.
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) return false;
  return PackPathFromUser(name, inner);
}

}  // namespace

// Everything that can fail without the pack (settings, target, key, scan of the source) is done
// before the writable mount, so those failures leave the pack alone.
int RunAdd(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& pack = pos[0];
  const std::string& source = pos[1];
  int status = kExitOk;
  ImportSettings settings;
  if (!ReadImportSettings(ctx, &settings, &status)) return status;
  std::u16string target;
  if (pos.size() == 3) {
    if (!PackPathFromUser(pos[2], &target)) return ctx.Usage("bad path inside the pack: '" + pos[2] + "'");
  } else {
    sys::PathStatus st;
    std::string why;
    if (!sys::Status(source, true, &st, &why)) {
      ctx.Error(source, why);  // missing or unreadable: the scan below would say the same
      return kExitFailure;
    }
    if (!DefaultTarget(source, &target)) {
      ctx.Error(source, "cannot name it in the pack; give PATH");
      return kExitFailure;
    }
  }
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;

  std::vector<NativeItem> items;
  ScanProblems problems;
  std::string base;
  if (!ScanNativeTree(ctx, source, target, true, &items, &problems, &base)) return kExitFailure;
  // With the root as target only a directory source makes sense, since its content can go straight
  // into the root while a single file would have no name.
  if (target == u"\\" && !items.empty() && !items.front().directory) {
    return ctx.Usage("a file cannot be stored as the pack's root; give a PATH");
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const uint32_t id = MountPack(ctx, *root, pack, key, false);
  if (id == 0) return kExitFailure;
  // The pack's default filter decides which files the library can copy in pieces.
  ImportTarget into{id, 0, pack};
  std::u16string packPath;
  std::string error;
  std::unique_ptr<PackInfo> info(new PackInfo());
  // A failed lookup does not stop the add; it only selects the slower-to-assume-nothing type
  // below.
  if (NativeToLibraryPath(pack, &packPath, &error) && (*root)->GetKAZInfo(ToHost(packPath), info.get())) {
    into.packType = info->packType;
  } else {
    into.packType = 0xFF;  // unknown: every file is stored with FillFile
  }
  ImportTotals totals;
  const bool stored = ImportItems(ctx, *root, into, base, false, items, settings, true, &totals);
  // Unmount runs even when ImportItems failed, because it writes the pack's tables. A session
  // ended without it is rolled back from the backup at the next load, as RunApply relies on.
  if (!(*root)->Unmount(id)) {
    ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
    return kExitFailure;
  }
  std::printf("%s: added %s (%u replaced), %s; content %s at %s\n", pack.c_str(),
              Counted(totals.files, "file", "files").c_str(), totals.replaced,
              Counted(totals.directories, "directory", "directories").c_str(), HumanBytes(totals.bytes).c_str(),
              DisplayPackPath(target).c_str());
  if (stored) ReportProblems(ctx, pack, problems);
  // Items the scan could not take do not keep the others from being stored, but they still turn
  // the exit code into a failure.
  return stored && !problems.Any() ? kExitOk : kExitFailure;
}

int RunRm(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& pack = pos[0];
  std::vector<std::u16string> targets;
  // All paths are checked before the pack is mounted, so one bad argument means nothing is
  // removed.
  for (size_t i = 1; i < pos.size(); ++i) {
    std::u16string inner;
    if (!PackPathFromUser(pos[i], &inner)) return ctx.Usage("bad path inside the pack: '" + pos[i] + "'");
    if (inner == u"\\") return ctx.Usage("the pack's root directory cannot be removed");
    targets.push_back(inner);
  }
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const uint32_t id = MountPack(ctx, *root, pack, key, false);
  if (id == 0) return kExitFailure;
  uint32_t removed = 0;
  for (const std::u16string& inner : targets) {
    const std::string shown = pack + ": " + DisplayPackPath(inner);
    std::vector<PackEntry> below;
    int32_t code = 0;
    // The listing must come before the delete, as it supplies the count for the summary: a
    // directory adds everything ListTree returned for it. A path given twice fails here the second
    // time, because the first pass already removed it.
    if (!ListTree(*root, inner, &below, &code)) {
      ctx.LibraryError(shown, "no such entry", code);
      status = kExitFailure;
      continue;
    }
    if (!(*root)->DeleteFile(id, ToHost(inner))) {
      ctx.LibraryError(shown, "cannot remove", root->LastError());
      // One failed path does not stop the rest. The failure stays in status, while the removals
      // that worked are still written by Unmount and counted.
      status = kExitFailure;
      continue;
    }
    removed += static_cast<uint32_t>(below.size());
  }
  if (!(*root)->Unmount(id)) {
    ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
    return kExitFailure;
  }
  std::printf("%s: removed %u %s\n", pack.c_str(), removed, removed == 1 ? "entry" : "entries");
  return status;
}

}  // namespace kaztool
