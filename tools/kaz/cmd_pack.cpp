// kaz pack DIR PACK: a new pack from a directory tree.
#include <cstdio>
#include <cstring>

#include "error_names.h"
#include "host_text.h"
#include "import.h"
#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

int RunPack(Context& ctx) {
  const std::string& dir = ctx.positionals()[0];
  const std::string& pack = ctx.positionals()[1];
  int status = kExitOk;
  ImportSettings settings;
  if (!ReadImportSettings(ctx, &settings, &status)) return status;
  PackCreateParams params{};
  params.unitSize = 512;
  if (ctx.args().Has("unit")) {
    uint32_t unit = 0;
    if (!ParseByteCount(ctx.args().Value("unit"), &unit) || unit == 0 || unit % 512 != 0) {
      return ctx.Usage("--unit takes a non-zero multiple of 512 bytes, not '" + ctx.args().Value("unit") + "'");
    }
    params.unitSize = unit;
  }
  if (ctx.args().Has("type")) {
    const std::string& type = ctx.args().Value("type");
    if (type != "0" && type != "1" && type != "2") {
      return ctx.Usage("--type takes 0 (none), 1 (zlib) or 2 (lzma), not '" + type + "'");
    }
    params.packType = static_cast<uint8_t>(type[0] - '0');
  }
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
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
  std::string error;
  if (!NativeToLibraryPath(pack, &packPath, &error)) {
    ctx.Error(pack, error);
    return kExitFailure;
  }
  std::vector<NativeItem> items;
  ScanProblems problems;
  std::string base;
  if (!ScanNativeTree(ctx, dir, u"\\", false, &items, &problems, &base)) return kExitFailure;

  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const uint32_t id = (*root)->CreateKAZFile(ToHost(packPath), &params, ToHost(kMountPoint));
  std::memset(params.keyText, 0, sizeof params.keyText);
  if (id == 0) {
    ctx.LibraryError(pack, "cannot create the pack", root->LastError());
    return kExitFailure;
  }
  ImportTotals totals;
  const ImportTarget target{id, params.packType, pack};
  const bool stored = ImportItems(ctx, *root, target, base, problems.whole, items, settings, false, &totals);
  const bool written = (*root)->Unmount(id);
  if (!written) ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
  if (!stored || !written) {
    // The pack is new and incomplete: leave nothing half-built behind.
    sys::RemoveFile(pack);
    ctx.Error(pack, "removed the incomplete pack");
    return kExitFailure;
  }
  uint64_t packSize = 0;
  if (sys::Status(pack, true, &st, nullptr)) packSize = st.size;
  const std::string filter = settings.filterType < 0    ? std::string("none")
                             : settings.filterType == 0 ? FilterName(params.packType) + ", the pack's default"
                                                        : FilterName(static_cast<uint8_t>(settings.filterType));
  std::printf("%s: %s, %s; content %s, pack file %s (filter %s%s)\n", pack.c_str(),
              Counted(totals.files, "file", "files").c_str(),
              Counted(totals.directories, "directory", "directories").c_str(),
              HumanBytes(totals.bytes).c_str(), HumanBytes(packSize).c_str(),
              filter.c_str(),
              settings.sliceSize != 0 ? (", slices of " + HumanBytes(settings.sliceSize)).c_str() : "");
  ReportProblems(ctx, pack, problems);
  return problems.Any() ? kExitFailure : kExitOk;
}

}  // namespace kaztool
