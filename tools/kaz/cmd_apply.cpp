// kaz apply PACK PATCH: a patch made by kaz diff, applied to its base in place.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "host_text.h"
#include "pack_access.h"
#include "patch_manifest.h"
#include "system.h"
#include "text.h"
#include "tool.h"
#include "tree_side.h"

namespace kaztool {

namespace {

constexpr char16_t kPatchMount[] = u"\\patch";

bool ReadManifest(Context& ctx, Root& root, const std::string& patchFile, PatchManifest* manifest) {
  PackEntry entry;
  int32_t code = 0;
  if (!GetPackEntry(root, kPatchManifestPath, &entry, &code, kPatchMount) || entry.IsDirectory() ||
      entry.size > (64u << 20)) {
    ctx.Error(patchFile, "is not a patch made by 'kaz diff' (it has no manifest " +
                             DisplayPackPath(kPatchManifestPath) + ")");
    return false;
  }
  std::string text;
  std::string what;
  if (!ReadPackFile(root, entry, [&text](const uint8_t* p, uint32_t n) {
        text.append(reinterpret_cast<const char*>(p), n);
        return true;
      }, &code, &what, kPatchMount)) {
    ctx.LibraryError(patchFile + ": " + DisplayPackPath(kPatchManifestPath), what, code);
    return false;
  }
  std::string error;
  if (!manifest->Parse(text, &error)) {
    ctx.Error(patchFile, "bad patch manifest: " + error);
    return false;
  }
  return true;
}

// Files from this size on are read one after the other, each with its slices decoded on the
// library's threads; smaller ones are read on the tool's threads, one file each.
constexpr uint64_t kSharedReadSize = 16u << 20;

// While it lives, the library decodes what a read needs on the reading thread alone, unless the
// user chose otherwise. REQUIRES: no read is in flight when it begins or ends (the setting is
// the library's environment).
class DecodeOnReadingThread {
 public:
  DecodeOnReadingThread() {
    std::string chosen;
    set_ = !sys::GetEnv(kName, &chosen);
    if (set_) sys::SetEnv(kName, "1");
  }
  ~DecodeOnReadingThread() {
    if (set_) sys::SetEnv(kName, nullptr);
  }
  DecodeOnReadingThread(const DecodeOnReadingThread&) = delete;
  DecodeOnReadingThread& operator=(const DecodeOnReadingThread&) = delete;

 private:
  static constexpr const char* kName = "KAZ_DECODE_THREADS";
  bool set_ = false;
};

// Whether `pack` (mounted read-only as `side`) is the base of the patch: the same listing, and
// every file the patch replaces holding the content it was made against. Prints why not.
bool IsBase(Context& ctx, Root& root, const TreeSide& side, const PatchManifest& manifest, uint32_t jobs) {
  const std::string& pack = side.name();
  const std::string refusal = "is not the base this patch was made for";
  if (side.entries().size() != manifest.baseEntries || ListingDigest(side.Listing()) != manifest.baseDigest) {
    ctx.Error(pack, refusal + " (its listing of paths and sizes differs; was the patch applied already?)");
    return false;
  }
  std::map<std::u16string, size_t> byPath;
  for (size_t i = 0; i < side.entries().size(); ++i) byPath[FoldedPackPath(side.entries()[i].path)] = i;
  std::vector<std::string> problems(manifest.checks.size());
  const auto checkOne = [&](size_t i) {
    const PatchCheck& check = manifest.checks[i];
    const auto found = byPath.find(FoldedPackPath(check.path));
    if (found == byPath.end() || side.entries()[found->second].directory) {
      problems[i] = DisplayPackPath(check.path) + " is missing";
      return;
    }
    std::string hash;
    int32_t code = 0;
    std::string what;
    if (!side.Hash(root, side.entries()[found->second], &hash, &code, &what)) {
      problems[i] = DisplayPackPath(check.path) + ": " + what + (code > 0 ? " (code " + std::to_string(code) + ")" : "");
    } else if (hash != check.hash) {
      problems[i] = DisplayPackPath(check.path) + " holds other content";
    }
  };
  std::vector<size_t> shared;
  std::vector<size_t> own;
  for (size_t i = 0; i < manifest.checks.size(); ++i) {
    (jobs > 1 && manifest.checks[i].size < kSharedReadSize ? own : shared).push_back(i);
  }
  for (size_t i : shared) checkOne(i);
  if (!own.empty()) {
    // A thread of the library's for every slice of every read would only compete with the
    // tool's threads, each busy with a file of its own.
    DecodeOnReadingThread decodeOnReader;
    ForEachParallel(own.size(), jobs, [&](size_t k) { checkOne(own[k]); });
  }
  for (const std::string& p : problems) {
    if (p.empty()) continue;
    ctx.Error(pack, refusal + " (" + p + "; was the patch applied already?)");
    return false;
  }
  return true;
}

// About this much is stored between two starts of the pack's writeback.
constexpr uint64_t kWritebackStep = 4u << 20;  // content bytes, as the listing gives them

// For the tests: KAZ_TOOL_KILL_AFTER_STORES=N ends the process at once after N files are stored,
// without unmounting, as a kill would; -1 when unset.
long KillAfterStores() {
  std::string value;
  if (!sys::GetEnv("KAZ_TOOL_KILL_AFTER_STORES", &value) || value.empty()) return -1;
  return std::strtol(value.c_str(), nullptr, 10);
}

}  // namespace

int RunApply(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  const std::string& patchFile = ctx.positionals()[1];
  int status = kExitOk;
  uint32_t jobs = 1;
  if (!ReadJobs(ctx, &jobs, &status)) return status;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  // Every file is read once: keeping its decoded pages would only cost copies and memory.
  (*root)->SetCacheLimit(0);
  const uint32_t patchId = MountPack(ctx, *root, patchFile, key, true, kPatchMount);
  if (patchId == 0) return kExitFailure;
  PatchManifest manifest;
  if (!ReadManifest(ctx, *root, patchFile, &manifest)) return kExitFailure;
  std::vector<PackEntry> carried;
  int32_t code = 0;
  if (!ListTree(*root, u"\\", &carried, &code, kPatchMount)) {
    ctx.LibraryError(patchFile, "cannot list the patch", code);
    return kExitFailure;
  }

  // One writable session, from recognising the base to the tables written at the end: the lock
  // it holds keeps a second patcher from changing the pack between the two, a refusal changes
  // nothing (a session writes to the pack only from its first change on), and the pack's backup
  // covers every change below.
  TreeSide base;
  if (!base.Open(ctx, *root, pack, key, kMountPoint, true)) return kExitFailure;
  if (!base.isPack()) {
    ctx.Error(pack, "is a directory; apply takes a pack");
    return kExitFailure;
  }
  const uint32_t id = base.id();
  if (!IsBase(ctx, *root, base, manifest, jobs)) {
    (*root)->Unmount(id);
    return kExitFailure;
  }
  bool ok = true;
  for (const std::u16string& path : manifest.removals) {
    if (!(*root)->DeleteFile(id, ToHost(path))) {
      ctx.LibraryError(pack + ": " + DisplayPackPath(path), "cannot remove", root->LastError());
      ok = false;
      break;
    }
  }
  uint64_t total = 0;
  for (const PackEntry& e : carried) total += e.IsDirectory() ? 0 : e.size;
  ctx.progress().Start("apply", total, true);
  uint64_t done = 0;
  uint32_t files = 0;
  // The system is told to start writing the stored files to the disk as they come, so that the
  // flush at the end waits for the last of them only (without it, for all of them).
  uint64_t written = 0;
  const long killAfter = KillAfterStores();
  for (size_t i = 1; i < carried.size() && ok; ++i) {
    if (killAfter >= 0 && files >= static_cast<unsigned long>(killAfter)) std::_Exit(9);
    const PackEntry& e = carried[i];
    if (SamePackPath(e.path, kPatchManifestPath)) continue;
    if (e.IsDirectory()) {
      if (!(*root)->FileExists(ToHost(HostPath(e.path))) && !(*root)->CreateFile(id, ToHost(e.path), true, 0, 0)) {
        ctx.progress().Clear();
        ctx.LibraryError(pack + ": " + DisplayPackPath(e.path), "cannot create the directory", root->LastError());
        ok = false;
      }
      continue;
    }
    if (!(*root)->CopyFiles(patchId, ToHost(e.path), id, ToHost(e.path), nullptr)) {
      ctx.progress().Clear();
      ctx.LibraryError(pack + ": " + DisplayPackPath(e.path), "cannot store", root->LastError());
      ok = false;
      break;
    }
    ++files;
    done += e.size;
    written += e.size;
    if (written >= kWritebackStep) {
      sys::StartWriteback(pack);
      written = 0;
    }
    ctx.progress().Update(done);
  }
  if (!ok) {
    // The session ends as a crash would, without its tables: the next load of the pack puts it
    // back from its backup as it was before the apply, so a patch is never left half applied.
    // (Before the first change the pack is untouched; its backup file then waits for the next
    // writable session.)
    ctx.Error(pack, "nothing was applied: the pack is put back as it was from its backup when it is next "
                    "opened; apply the patch again once the cause is fixed");
    std::fflush(nullptr);
    std::_Exit(kExitFailure);
  }
  ctx.progress().Finish();
  if (!(*root)->Unmount(id)) {
    // Until its mark is cleared on the disk, the pack's next load puts the old tables back.
    ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
    ctx.Error(pack, "the pack holds either its old content or the whole patch; apply the patch again (a pack it "
                    "was applied to already is refused)");
    return kExitFailure;
  }
  std::printf("%s: applied %s: %u files stored (%s), %zu removals\n", pack.c_str(), patchFile.c_str(), files,
              HumanBytes(done).c_str(), manifest.removals.size());
  return kExitOk;
}

}  // namespace kaztool
