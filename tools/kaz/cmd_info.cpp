// kaz info PACK: the pack's summary and its entry and byte counts.
#include <cstdio>
#include <memory>

#include "free_chain.h"
#include "host_text.h"
#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

// Summarises a pack from three sources: the header, the free chain read straight from the file,
// and a count over the mounted tree. The mount is tried first and may fail without ending the
// command, since the header can be read without it; only an unreadable header stops the output.
// Each optional part has a flag or a problem text that decides whether it is printed. A failed
// open or listing is therefore reported and turns the exit status into a failure, yet the summary
// still appears.
int RunInfo(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  const bool json = ctx.args().Has("json");
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string path;
  if (!ctx.LibraryPath(pack, &path)) return kExitFailure;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  // Mounted first: a mounted pack (also one inside a ZIP archive) is summarised from its loaded
  // tables, and its entries can be counted. Without the right key, or for a version-1 pack, the
  // header is still read from the file.
  const int32_t before = root->LastError();
  // With the layout check, blocks of live files that the free list names are not counted free.
  const uint32_t id = (*root)->Mount(ToHost(path), ToHost(kMountPoint), key.Data(),
                                     key.Length() | KazMountFlag::CheckLayout, true);
  // Saved at once, because the library calls that follow may replace the last error while this one
  // is still needed for the messages below.
  const int32_t mountCode = root->LastError();
  // A successful mount can still leave code 26 behind, which is how a repair shows. Going from 0
  // to 26 is reported; if 26 was there before the mount, it can't be told apart from an old one,
  // so nothing is said. The exit status isn't affected.
  if (id != 0 && mountCode == 26 && before != 26) {
    ctx.Error(pack, "the pack had been left half-changed and was repaired from its backup");
  }
  PackInfo info{};
  // If the mount failed as well, its code is the one shown, as the earlier cause.
  if (!(*root)->GetKAZInfo(ToHost(path), &info)) {
    ctx.LibraryError(pack, "cannot read the pack's header", id != 0 ? root->LastError() : mountCode);
    return kExitFailure;
  }
  // Joins the two 32-bit halves; the cast must come before the shift. A high half of 1 and a low
  // half of 16 give 4294967312.
  const uint64_t dataStart = (static_cast<uint64_t>(info.dataStartHigh) << 32) | info.dataStartLow;
  // A pack inside a ZIP archive has no file size of its own.
  uint64_t fileSize = 0;
  sys::PathStatus st;
  const bool sized = sys::Status(pack, true, &st, nullptr) && st.isRegular;
  if (sized) fileSize = st.size;
  FreeChain chain;
  std::string chainProblem;
  // Tried only for a regular file of version 2 or later. When it isn't tried, chainProblem stays
  // empty and the free block line is left out instead of being shown as unknown.
  const bool chained = sized && info.version >= 2 && ReadFreeChain(pack, &chain, &chainProblem);

  // Tells a pack with no entries, which prints zeros, from one that couldn't be counted.
  bool counted = false;
  uint32_t files = 0, directories = 0;
  uint64_t contentBytes = 0;
  std::string countProblem;
  if (id != 0) {
    std::vector<PackEntry> entries;
    int32_t code = 0;
    if (ListTree(*root, u"\\", &entries, &code)) {
      for (const PackEntry& e : entries) {
        // The root is part of the listing but not an entry that users count, so an empty pack
        // gives 0 directories.
        if (e.path == u"\\") continue;
        if (e.IsDirectory()) ++directories;
        else ++files;
        contentBytes += e.size;
      }
      counted = true;
    } else {
      ctx.LibraryError(pack, "cannot list the pack", code);
      status = kExitFailure;
    }
    (*root)->Unmount(id);
  } else if (info.version < 2) {
    // An old version is an expected case: the status stays as it was, and the plain form gives
    // this text in place of the counts.
    countProblem = "a version-1 pack: 'kaz upgrade' converts it before it can be opened";
  } else {
    ctx.LibraryError(pack, "cannot open the pack to count its entries", mountCode);
    status = kExitFailure;
  }

  const std::string uuid = UuidText(info.uuid);
  if (json) {
    std::printf("{\"pack\": \"%s\", \"version\": %u, \"reserved12\": %u, \"packType\": %u, \"customKey\": %s, "
                "\"unitSize\": %u, \"dataStart\": %llu, \"freeBytes\": %u, \"uuid\": \"%s\"",
                JsonEscape(pack).c_str(), info.version, info.reserved12, info.packType,
                info.customKey ? "true" : "false", info.unitSize, static_cast<unsigned long long>(dataStart),
                info.freeBytes, uuid.c_str());
    // Values that aren't known are left out of the JSON rather than written as 0, so a reader has
    // to test whether fileSize, freeBlocks and the counts are present. The reasons appear only in
    // the plain form.
    if (sized) std::printf(", \"fileSize\": %llu", static_cast<unsigned long long>(fileSize));
    if (chained) std::printf(", \"freeBlocks\": %u", chain.blocks);
    if (counted) {
      std::printf(", \"entries\": %u, \"files\": %u, \"directories\": %u, \"contentBytes\": %llu", files + directories,
                  files, directories, static_cast<unsigned long long>(contentBytes));
    }
    std::printf("}\n");
  } else {
    std::printf("pack:          %s\n", pack.c_str());
    std::printf("version:       %u (reserved %u)\n", info.version, info.reserved12);
    std::printf("pack type:     %u (%s: the default filter of new files)\n", info.packType,
                FilterName(info.packType).c_str());
    std::printf("key:           %s\n", info.customKey ? "a key of its own" : "the built-in default key");
    std::printf("unit size:     %u\n", info.unitSize);
    std::printf("data start:    %llu\n", static_cast<unsigned long long>(dataStart));
    std::printf("free bytes:    %u\n", info.freeBytes);
    if (chained) std::printf("free blocks:   %u\n", chain.blocks);
    if (!chainProblem.empty()) std::printf("free blocks:   unknown (%s)\n", chainProblem.c_str());
    std::printf("uuid:          %s\n", uuid.c_str());
    if (sized) {
      std::printf("file size:     %llu (%s)\n", static_cast<unsigned long long>(fileSize), HumanBytes(fileSize).c_str());
    }
    if (counted) {
      std::printf("entries:       %u (%s, %s)\n", files + directories, Counted(files, "file", "files").c_str(),
                  Counted(directories, "directory", "directories").c_str());
      std::printf("content bytes: %llu (%s)\n", static_cast<unsigned long long>(contentBytes),
                  HumanBytes(contentBytes).c_str());
    } else if (!countProblem.empty()) {
      std::printf("entries:       unknown (%s)\n", countProblem.c_str());
    }
  }
  return status;
}

}  // namespace kaztool
