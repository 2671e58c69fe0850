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
};

// Reads --filter and --slice. On a bad value prints a usage error, sets *exitCode and
// returns false.
bool ReadImportSettings(Context& ctx, ImportSettings* settings, int* exitCode);

// One native file or directory to store, at `inner` in the pack.
struct NativeItem {
  std::string native;
  std::u16string inner;
  bool directory = false;
  uint64_t size = 0;
};

// Collects `source` (a file, or a directory and everything below it) in depth-first name
// order, mapped below `inner`. `includeTop` makes the directory itself an item too. Symbolic
// links to files are followed; links to directories and special files are skipped with a note.
// Prints and returns false when something cannot be read or named in a pack.
bool ScanNativeTree(Context& ctx, const std::string& source, const std::u16string& inner, bool includeTop,
                    std::vector<NativeItem>* items);

struct ImportTotals {
  uint32_t files = 0;
  uint32_t directories = 0;
  uint32_t replaced = 0;
  uint64_t bytes = 0;
};

// Creates the items in the pack `id`, in order, with a progress bar over their bytes. With
// `replace`, existing files are deleted and stored anew and existing directories are kept;
// a file where a directory should be (or the reverse) fails. Stops at the first failure after
// printing it (with the library's code).
bool ImportItems(Context& ctx, Root& root, uint32_t id, const std::vector<NativeItem>& items,
                 const ImportSettings& settings, bool replace, ImportTotals* totals);

}  // namespace kaztool
