// Storing native files and directory trees in a pack mounted for writing (pack, add).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library.h"
#include "tool.h"

namespace kaztool {

// How new files are stored: the filter type as CreateFile takes it (-1 none, 0 the pack's
// default, 1 zlib, 2 lzma, 3 aes) and the slice size (0, or a multiple of 4096).
struct ImportSettings {
  int32_t filterType = 0;
  uint32_t sliceSize = 0;
  bool sliceGiven = false;  // --slice was given; else filtered files get kDefaultSliceSize
};

// The slice size of filtered files without --slice: a cold random 4 KiB read decodes one 64 KiB
// slice (about a quarter of the cost of a 4 MiB slice or an unsliced file of that size) for
// packs about 0.5% larger than unsliced ones.
constexpr uint32_t kDefaultSliceSize = 64u << 10;

// The slice size files get in a pack of `packType`: --slice as given, else kDefaultSliceSize
// for a filtered file and 0 for a plain one.
uint32_t EffectiveSliceSize(const ImportSettings& settings, uint8_t packType);

// Reads --unit (default 512) and --type (default 1, zlib) of a new pack into `params`. On a bad value
// prints a usage error, sets *exitCode and returns false.
bool ReadPackLayout(Context& ctx, PackCreateParams* params, int* exitCode);

// Reads --filter and --slice. On a bad value prints a usage error, sets *exitCode and
// returns false.
bool ReadImportSettings(Context& ctx, ImportSettings* settings, int* exitCode);

// One native file or directory to store, at `inner` in the pack.
struct NativeItem {
  std::string native;
  std::u16string inner;
  bool directory = false;
  uint64_t size = 0;
  // Its path below the scan's base directory, in the library's form ("\dir\file").
  std::u16string relative;
  // A directory whose items below it are exactly what the library's own walk of it finds: only
  // files and directories (no links), nothing left out, every name short enough for a pack.
  bool whole = false;
};

// What a scan left out. Each item is named on standard error when it is found.
struct ScanProblems {
  uint32_t collisions = 0;  // names that differ only in ASCII case from one stored before
  uint32_t skipped = 0;     // links that are dangling, loop or lead into the tree; special files;
                            // names a pack cannot hold
  bool Any() const { return collisions != 0 || skipped != 0; }
  // The items below a scanned directory are exactly what the library's own walk of it finds
  // (see NativeItem::whole).
  bool whole = false;
};

// Collects `source` (a file, or a directory and everything below it) in depth-first name
// order, mapped below `inner`. `includeTop` makes the directory itself an item too. Symbolic
// links to files are followed; a link to a directory is followed unless it leads into the tree
// being scanned or to a directory it is itself inside of (a loop); those, dangling links,
// special files and names a pack cannot hold are skipped. Of the items whose pack paths differ
// only in ASCII case the first is kept (a directory with everything below it). Everything left
// out is named and counted in *problems. Prints and returns false when something cannot be read.
// *base is the native directory that the items' `relative` paths start from: `source` itself
// when its top is not an item, else the directory holding (what a link there leads to) it.
bool ScanNativeTree(Context& ctx, const std::string& source, const std::u16string& inner, bool includeTop,
                    std::vector<NativeItem>* items, ScanProblems* problems, std::string* base);

// "PACK: completed with problems: ..." on standard error when the scan left anything out.
void ReportProblems(Context& ctx, const std::string& pack, const ScanProblems& problems);

struct ImportTotals {
  uint32_t files = 0;
  uint32_t directories = 0;
  uint32_t replaced = 0;
  uint64_t bytes = 0;
};

// The pack the items go into: its file system ID, its default filter (PackInfo.packType) and
// its native path.
struct ImportTarget {
  uint32_t id = 0;
  uint8_t packType = 0;
  std::string packFile;
};

// Creates the items in the pack, in order, with a progress bar over their bytes. With
// `replace`, existing files are stored anew and existing directories are kept; a file where a
// directory should be (or the reverse) fails. An existing file is let go only once its new
// content is stored (the content goes into a spare file at the pack's root made with the
// settings, which is then copied over it within the pack), so a failure leaves it as it was;
// a new file that cannot be stored is removed with the directories made for it. Stops at the
// first failure after printing it (with the library's code); *totals count only what was stored.
// Every new file is first created empty with the settings; `base`, mounted as a native
// directory, is then copied onto them by the library, which reads in bounded pieces and keeps
// each empty file's settings; a whole directory goes in one copy, in the library's walk order,
// which encodes its files ahead on every encoding thread. Only where `base` cannot be mounted
// are files read whole and stored with FillFile. `baseWhole` (ScanProblems::whole of a scan
// whose top is not an item) lets a new pack take the whole base directory in one copy.
bool ImportItems(Context& ctx, Root& root, const ImportTarget& target, const std::string& base, bool baseWhole,
                 const std::vector<NativeItem>& items, const ImportSettings& settings, bool replace,
                 ImportTotals* totals);

}  // namespace kaztool
