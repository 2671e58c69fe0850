// kaz ls PACK [PATH]: the entries of a pack.
#include <cstdio>

#include "pack_access.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

// Prints the entries that ListPack finds at or below the given path, or the whole pack when no
// path is given. The listing is complete before the first output, so a failure there never leaves
// half a JSON array. JSON takes precedence over the long form when both are asked for.
int RunLs(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  std::u16string inner = u"\\";
  if (ctx.positionals().size() > 1 && !PackPathFromUser(ctx.positionals()[1], &inner)) {
    return ctx.Usage("bad path inside the pack: '" + ctx.positionals()[1] + "'");
  }
  const bool longForm = ctx.args().Has("long");
  const bool json = ctx.args().Has("json");
  std::vector<PackEntry> entries;
  if (const int status = ListPack(ctx, pack, inner, &entries); status != kExitOk) return status;
  if (json) std::printf("[");
  // Cleared only after an entry was printed, so skipping the root doesn't cause a leading comma.
  bool first = true;
  for (const PackEntry& e : entries) {
    if (e.path == u"\\") continue;  // the root itself is not listed
    std::string shown = DisplayPackPath(e.path);
    if (json) {
      std::printf("%s\n  {\"path\": \"%s\", \"type\": \"%s\", \"size\": %u, \"filter\": \"%s\", "
                  "\"sliceSize\": %u, \"fileIndex\": %u, \"attributes\": %u}",
                  first ? "" : ",", JsonEscape(shown).c_str(), e.IsDirectory() ? "directory" : "file", e.size,
                  FilterName(e.filterType).c_str(), e.sliceSize, e.fileIndex, e.attributes);
    } else {
      // Control characters are escaped for the plain forms only; the JSON form does its own
      // escaping from the unchanged path.
      shown = EscapeControls(shown);
      if (e.IsDirectory()) shown += "/";
      if (longForm) {
        // A directory has no content, so no filter to show.
        std::printf("%c %11u  %-4s %9u %7u  %s\n", e.IsDirectory() ? 'd' : '-', e.size,
                    e.IsDirectory() ? "-" : FilterName(e.filterType).c_str(), e.sliceSize, e.fileIndex, shown.c_str());
      } else {
        std::printf("%s\n", shown.c_str());
      }
    }
    first = false;
  }
  // With no entries this closes the array as "[]"; otherwise the bracket gets its own line.
  if (json) std::printf("%s]\n", first ? "" : "\n");
  return kExitOk;
}

}  // namespace kaztool
