// kaz verify PACK: read and decode every file, report each problem.
#include <cstdio>

#include "pack_access.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

// Only a pack that cannot be mounted or listed ends the run early. A bad file is counted and the
// next one is read, so a single run reports them all.
int RunVerify(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  uint32_t problems = 0;
  // Mounting checks the key and reads and checks the header, the tables and the free block list.
  if (MountPack(ctx, *root, pack, key, true) == 0) {
    std::printf("%s: cannot be opened\n", pack.c_str());
    return kExitFailure;
  }
  std::vector<PackEntry> entries;
  int32_t code = 0;
  if (!ListTree(*root, u"\\", &entries, &code)) {
    ctx.LibraryError(pack, "cannot list the pack", code);
    return kExitFailure;
  }
  uint64_t totalBytes = 0;
  // Summed in 64 bits, as the 32-bit sizes together can exceed 4 GiB.
  for (const PackEntry& e : entries) totalBytes += e.size;
  ctx.progress().Start("verifying", totalBytes, true);
  uint64_t done = 0;
  uint32_t files = 0;
  for (const PackEntry& e : entries) {
    if (e.IsDirectory()) continue;
    ++files;
    const std::string shown = pack + ": " + DisplayPackPath(e.path);
    // A bad name does not stop the content from being read, so one file can count as two problems.
    if (!IsSafeEntryName(PackBaseName(e.path))) {
      ctx.Error(shown, "the entry's name is not a usable file name");
      ++problems;
    }
    const uint64_t before = done;
    // The decoded bytes are dropped, because decoding them is the check; only their number is
    // used, to move the bar.
    auto sink = [&](const uint8_t*, uint32_t size) {
      done += size;
      ctx.progress().Update(done);
      return true;
    };
    std::string what;
    if (!ReadPackFile(*root, e, sink, &code, &what)) {
      // A code of 0 means there is no library error to name, so the text is reported alone.
      if (code == 0) ctx.Error(shown, what);
      else ctx.LibraryError(shown, what, code);
      ++problems;
    }
    // Sets the bar to the end of this file even if reading broke off: a file of 1000 bytes that
    // fails after 400 still counts as 1000.
    done = before + e.size;
    ctx.progress().Update(done);
  }
  ctx.progress().Finish();
  std::printf("%s: %u files, %s checked, %u %s\n", pack.c_str(), files, HumanBytes(totalBytes).c_str(), problems,
              problems == 1 ? "problem" : "problems");
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace kaztool
