// kaz pack DIR PACK: a new pack from a directory tree.
#include <cstdio>
#include <cstring>

#include "error_names.h"
#include "host_text.h"
#include "import.h"
#include "pack_access.h"
#include "partial_file.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// Builds a pack from a directory tree in a temporary file beside the target and moves it into
// place as the last step. Options, key and target are checked first, then the tree is scanned into
// a list of items, which are imported into the newly created pack. Unmounting writes the tables
// and has to succeed before the move. Entries that the scan had trouble with don't stop the pack
// from being made, but they are reported at the end and make the command fail.
constexpr int32_t kAlreadyExistsCode = 23;

}  // namespace

int RunPack(Context& ctx) {
  const std::string& dir = ctx.positionals()[0];
  const std::string& pack = ctx.positionals()[1];
  int status = kExitOk;
  ImportSettings settings;
  if (!ReadImportSettings(ctx, &settings, &status)) return status;
  PackCreateParams params{};
  if (!ReadPackLayout(ctx, &params, &status)) return status;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  // For the default key, keyLength stays 0 and keyText stays empty.
  if (!key.IsDefault()) {
    std::memcpy(params.keyText, key.Data(), key.Length());
    params.keyLength = key.Length();
  }

  sys::PathStatus st;
  if (!sys::Status(dir, true, &st, nullptr) || !st.isDirectory) {
    ctx.Error(dir, "not a directory");
    return kExitFailure;
  }
  std::u16string packPath;
  if (!ctx.LibraryPath(pack, &packPath)) return kExitFailure;
  // The pack is built beside PACK under a temporary name and moved there only when complete.
  if (sys::Exists(pack)) {
    // The test is the tool's own, but it is reported with a library code, the same one used when
    // the final move finds the name taken.
    ctx.LibraryError(pack, "cannot create the pack: it exists", kAlreadyExistsCode);
    return kExitFailure;
  }
  // Stale temporaries of killed runs go first, so that a scan of a tree holding them skips them.
  PartialFile partial;
  std::u16string partialPath;
  std::string error;
  if (!partial.Begin(pack, &error) || !NativeToLibraryPath(partial.path(), &partialPath, &error)) {
    ctx.Error(pack, "cannot make a temporary file beside the pack: " + error);
    return kExitFailure;
  }
  std::vector<NativeItem> items;
  ScanProblems problems;
  std::string base;
  if (!ScanNativeTree(ctx, dir, u"\\", false, &items, &problems, &base)) return kExitFailure;

  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const uint32_t id = (*root)->CreateKAZFile(ToHost(partialPath), &params, ToHost(kMountPoint));
  // The key isn't needed in params after the create call, so it is cleared whether or not that
  // call succeeded.
  std::memset(params.keyText, 0, sizeof params.keyText);
  if (id == 0) {
    ctx.LibraryError(pack, "cannot create the pack", root->LastError());
    return kExitFailure;
  }
  ImportTotals totals;
  const ImportTarget target{id, params.packType, pack};
  const bool stored = ImportItems(ctx, *root, target, base, problems.whole, items, settings, false, &totals);
  KillHereIfAsked("pack-before-tables");
  // Unmounts even when the import failed, so that the pack is closed before its file is discarded.
  const bool written = (*root)->Unmount(id);
  if (!written) ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
  if (!stored || !written) {
    // The pack is new and incomplete: leave nothing half-built behind.
    partial.Discard();
    ctx.Error(pack, "removed the incomplete pack");
    return kExitFailure;
  }
  KillHereIfAsked("pack-before-move");
  bool exists = false;
  // The name was free at the start but may have been taken during the import, so the move checks
  // again and sets exists to tell that case from other failures.
  if (!partial.Commit(&exists, &error)) {
    if (exists) {
      ctx.LibraryError(pack, "cannot put the pack in place: another one appeared there meanwhile", kAlreadyExistsCode);
    } else {
      ctx.Error(pack, "cannot put the pack in place: " + error);
    }
    ctx.Error(pack, "removed the incomplete pack");
    return kExitFailure;
  }
  uint64_t packSize = 0;
  if (sys::Status(pack, true, &st, nullptr)) packSize = st.size;
  // A negative type means no filter, 0 means the pack's default, and anything above 0 names a
  // filter itself.
  const std::string filter = settings.filterType < 0    ? std::string("none")
                             : settings.filterType == 0 ? FilterName(params.packType) + ", the pack's default"
                                                        : FilterName(static_cast<uint8_t>(settings.filterType));
  // The c_str() pointers belong to temporaries that live until the printf call has returned, so
  // these expressions must stay inside the call.
  std::printf("%s: %s, %s; content %s, pack file %s (filter %s%s)\n", pack.c_str(),
              Counted(totals.files, "file", "files").c_str(),
              Counted(totals.directories, "directory", "directories").c_str(),
              HumanBytes(totals.bytes).c_str(), HumanBytes(packSize).c_str(),
              filter.c_str(),
              EffectiveSliceSize(settings, params.packType) != 0
                  ? (", slices of " + HumanBytes(EffectiveSliceSize(settings, params.packType))).c_str()
                  : "");
  // The pack is already in place by now and is kept: problems with single entries change only the
  // exit status.
  ReportProblems(ctx, pack, problems);
  return problems.Any() ? kExitFailure : kExitOk;
}

}  // namespace kaztool
