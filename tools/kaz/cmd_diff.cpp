// kaz diff OLD NEW PATCH: a patch pack that turns OLD's content into NEW's.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "host_text.h"
#include "import.h"
#include "pack_access.h"
#include "patch_manifest.h"
#include "system.h"
#include "text.h"
#include "tool.h"
#include "tree_side.h"

namespace kaztool {

namespace {

// Builds a patch by sorting the paths of two trees into removed, carried and possibly changed.
// Both trees are opened as TreeSide objects under one root and indexed by folded path, and files
// found on both sides are hashed in parallel to settle which differ. The removals, the hashes of
// OLD's changed files and a digest of OLD's listing go into the manifest, while a flag per NEW
// entry says what the patch pack must hold. The pack is created only after all comparing has
// succeeded, takes its content first and the manifest last, and is deleted again if storing or
// unmounting fails.
constexpr char16_t kOldMount[] = u"\\old";
constexpr char16_t kNewMount[] = u"\\new";
constexpr char16_t kPatchMount[] = u"\\patch";

// A path present in both trees as a file: whether the content differs, and OLD's hash.
struct Pair {
  // Both indices point into the entries() of their own side, so they hold only while those lists
  // stay unchanged.
  size_t oldIndex = 0;
  size_t newIndex = 0;
  bool differs = false;
  std::string oldHash;
  // Stays empty unless hashing failed; when it is set, differs means nothing and must not be read.
  std::string problem;
};

// Hashes OLD's content (the patch records it) and, when the sizes agree, NEW's: content that
// hashes alike is taken as unchanged. Memory stays at one piece per thread and side.
void ComparePair(Root& root, const TreeSide& oldSide, const TreeSide& newSide, Pair* pair) {
  const SideEntry& a = oldSide.entries()[pair->oldIndex];
  const SideEntry& b = newSide.entries()[pair->newIndex];
  int32_t code = 0;
  std::string what;
  // OLD is hashed before the sizes are looked at, because a file that turns out changed needs this
  // hash in its manifest check.
  if (!oldSide.Hash(root, a, &pair->oldHash, &code, &what)) {
    pair->problem = oldSide.name() + ": " + DisplayPackPath(a.path) + ": " + what +
                    (code > 0 ? " (code " + std::to_string(code) + ")" : "");
    return;
  }
  // Unequal sizes settle the matter without reading NEW's content: 10 bytes against 12 can't be
  // the same file.
  if (a.size != b.size) {
    pair->differs = true;
    return;
  }
  std::string newHash;
  if (!newSide.Hash(root, b, &newHash, &code, &what)) {
    pair->problem = newSide.name() + ": " + DisplayPackPath(b.path) + ": " + what +
                    (code > 0 ? " (code " + std::to_string(code) + ")" : "");
    return;
  }
  pair->differs = newHash != pair->oldHash;
}

}  // namespace

int RunDiff(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& patchFile = pos[2];
  int status = kExitOk;
  ImportSettings settings;
  if (!ReadImportSettings(ctx, &settings, &status)) return status;
  uint32_t jobs = 1;
  if (!ReadJobs(ctx, &jobs, &status)) return status;
  PackCreateParams params{};
  if (!ReadPackLayout(ctx, &params, &status)) return status;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  // Checked before the trees are opened, so that a long comparison isn't spent on a patch that
  // can't be written. It also means that the file removed on failure further down is one this run
  // created.
  if (sys::Exists(patchFile)) {
    ctx.Error(patchFile, "exists already; a patch is always a new pack");
    return kExitFailure;
  }
  std::u16string patchPath;
  std::string error;
  if (!NativeToLibraryPath(patchFile, &patchPath, &error)) {
    ctx.Error(patchFile, error);
    return kExitFailure;
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  TreeSide oldSide;
  TreeSide newSide;
  if (!oldSide.Open(ctx, *root, pos[0], key, kOldMount) || !newSide.Open(ctx, *root, pos[1], key, kNewMount)) {
    return kExitFailure;
  }

  std::map<std::u16string, size_t> oldByPath;
  // Keys are folded and the values are indices, so paths that differ only in what folding evens
  // out count as the same path: such a file is neither removed nor added, just compared.
  for (size_t i = 0; i < oldSide.entries().size(); ++i) oldByPath[FoldedPackPath(oldSide.entries()[i].path)] = i;
  std::map<std::u16string, size_t> newByPath;
  for (size_t i = 0; i < newSide.entries().size(); ++i) {
    const SideEntry& e = newSide.entries()[i];
    // The manifest is stored in the patch under this path, next to the carried entries, so a NEW
    // entry of that name would collide with it.
    if (SamePackPath(e.path, kPatchManifestPath)) {
      ctx.Error(pos[1], "holds " + DisplayPackPath(kPatchManifestPath) + ", the name a patch keeps its manifest under");
      return kExitFailure;
    }
    newByPath[FoldedPackPath(e.path)] = i;
  }

  // What OLD loses: paths NEW lacks, and paths that change between file and directory (removed,
  // then carried anew). Below a removed directory nothing more is listed.
  PatchManifest manifest;
  // Runs parallel to NEW's entries: carry[i] speaks for entries()[i], and for items()[i] when NEW
  // is a native directory.
  std::vector<bool> carry(newSide.entries().size(), false);
  std::vector<Pair> pairs;
  std::set<std::u16string> removedDirs;
  for (const SideEntry& e : oldSide.entries()) {
    const std::u16string folded = FoldedPackPath(e.path);
    bool below = false;
    // Tries each directory above the entry but not the entry itself: for "\a\b\c" it looks up
    // "\a", then "\a\b". Starting at 1 skips the leading separator. This relies on OLD listing a
    // directory before its contents; otherwise they would be listed as removals of their own.
    for (size_t cut = folded.find(u'\\', 1); cut != std::u16string::npos && !below; cut = folded.find(u'\\', cut + 1)) {
      below = removedDirs.count(folded.substr(0, cut)) != 0;
    }
    if (below) continue;
    const auto found = newByPath.find(folded);
    // Present on both sides as the same kind, so nothing is removed. If the kind changed, the path
    // falls through to the removals here and is marked as carried in the next loop.
    if (found != newByPath.end() && newSide.entries()[found->second].directory == e.directory) continue;
    manifest.removals.push_back(e.path);
    if (e.directory) removedDirs.insert(folded);
  }
  // What NEW adds or may change.
  for (size_t i = 0; i < newSide.entries().size(); ++i) {
    const SideEntry& e = newSide.entries()[i];
    const auto found = oldByPath.find(FoldedPackPath(e.path));
    // A directory that exists on both sides matches neither branch: it has no content to compare
    // and comes along only if something below it is carried.
    if (found == oldByPath.end() || oldSide.entries()[found->second].directory != e.directory) {
      carry[i] = true;
    } else if (!e.directory) {
      Pair pair;
      pair.oldIndex = found->second;
      pair.newIndex = i;
      pairs.push_back(pair);
    }
  }
  uint64_t compareBytes = 0;
  for (const Pair& p : pairs) compareBytes += oldSide.entries()[p.oldIndex].size;
  ctx.progress().Start("comparing", pairs.size(), false);
  std::mutex progressLock;
  size_t compared = 0;
  // Each call writes only its own element of pairs, which is not resized meanwhile, so the results
  // need no lock. The mutex covers just the shared counter and the progress display.
  ForEachParallel(pairs.size(), jobs, [&](size_t i) {
    ComparePair(*root, oldSide, newSide, &pairs[i]);
    std::lock_guard<std::mutex> hold(progressLock);
    ctx.progress().Update(++compared);
  });
  ctx.progress().Finish();
  uint32_t changed = 0;
  // Problems are looked at only after all threads are done, so the first one in NEW's listing
  // order is reported whatever the timing. No patch file exists yet, so returning leaves nothing
  // to remove.
  for (const Pair& p : pairs) {
    if (!p.problem.empty()) {
      ctx.Error("", p.problem);
      return kExitFailure;
    }
    if (!p.differs) continue;
    carry[p.newIndex] = true;
    ++changed;
    const SideEntry& old = oldSide.entries()[p.oldIndex];
    manifest.checks.push_back(PatchCheck{p.oldHash, old.size, old.path});
  }
  // The digest covers OLD's whole listing, not only the entries that the patch touches.
  manifest.baseDigest = ListingDigest(oldSide.Listing());
  manifest.baseEntries = oldSide.entries().size();

  // Every carried entry brings the directories above it.
  std::set<std::u16string> needed;
  uint32_t added = 0;
  for (size_t i = 0; i < carry.size(); ++i) {
    if (!carry[i]) continue;
    const std::u16string& path = newSide.entries()[i].path;
    if (!newSide.entries()[i].directory) ++added;
    // Collects the folded path of each directory above the entry: "\a\b\c.txt" adds "\a" and
    // "\a\b". They are kept apart from carry so that they don't count as changes themselves.
    for (size_t cut = path.find(u'\\', 1); cut != std::u16string::npos; cut = path.find(u'\\', cut + 1)) {
      needed.insert(FoldedPackPath(path.substr(0, cut)));
    }
  }
  // Up to here added counts all carried files, the changed ones included. With 5 carried files of
  // which 2 changed, 3 are new; it can't drop below zero, since each changed file was carried and
  // counted.
  added -= changed;

  // When NEW is a pack, its own unit size, data start and type replace the layout read from the
  // options.
  if (newSide.isPack()) {
    std::unique_ptr<PackInfo> info(new PackInfo());
    std::u16string newPath;
    if (!NativeToLibraryPath(pos[1], &newPath, &error) || !(*root)->GetKAZInfo(ToHost(newPath), info.get())) {
      ctx.LibraryError(pos[1], "cannot read the pack's header", root->LastError());
      return kExitFailure;
    }
    params.unitSize = info->unitSize;
    params.dataStartLow = info->dataStartLow;
    params.dataStartHigh = info->dataStartHigh;
    params.packType = info->packType;
  }
  // With the default key, the text and length stay zero from the initialisation of params.
  if (!key.IsDefault()) {
    std::memcpy(params.keyText, key.Data(), key.Length());
    params.keyLength = key.Length();
  }
  const uint32_t patchId = (*root)->CreateKAZFile(ToHost(patchPath), &params, ToHost(kPatchMount));
  // The key text is cleared as soon as the pack has been created or refused; the rest of params is
  // still used below.
  std::memset(params.keyText, 0, sizeof params.keyText);
  if (patchId == 0) {
    ctx.LibraryError(patchFile, "cannot create the patch", root->LastError());
    return kExitFailure;
  }
  bool stored = true;
  uint64_t bytes = 0;
  if (newSide.isPack()) {
    // Stored bytes are copied as they are: nothing is decoded and encoded again.
    uint64_t total = 0;
    for (size_t i = 0; i < carry.size(); ++i) {
      if (carry[i] && !newSide.entries()[i].directory) total += newSide.entries()[i].size;
    }
    ctx.progress().Start("diff", total, true);
    for (size_t i = 0; i < carry.size() && stored; ++i) {
      const SideEntry& e = newSide.entries()[i];
      if (e.directory) {
        // Directories are made if they are new themselves or lie above something carried; other
        // directories of NEW are left out.
        if ((carry[i] || needed.count(FoldedPackPath(e.path)) != 0) &&
            !(*root)->CreateFile(patchId, ToHost(e.path), true, 0, 0)) {
          ctx.progress().Clear();
          ctx.LibraryError(patchFile, "cannot create " + DisplayPackPath(e.path), root->LastError());
          stored = false;
        }
        continue;
      }
      if (!carry[i]) continue;
      if (!(*root)->CopyFiles(newSide.id(), ToHost(e.path), patchId, ToHost(e.path), nullptr)) {
        ctx.progress().Clear();
        ctx.LibraryError(pos[1] + ": " + DisplayPackPath(e.path), "cannot copy into the patch", root->LastError());
        stored = false;
      }
      bytes += e.size;
      ctx.progress().Update(bytes);
    }
    if (stored) ctx.progress().Finish();
  } else {
    std::vector<NativeItem> items;
    for (size_t i = 0; i < carry.size(); ++i) {
      const NativeItem& item = newSide.items()[i];
      // Files come in only through carry, while a directory may also come in through needed.
      if (carry[i] || (item.directory && needed.count(FoldedPackPath(item.inner)) != 0)) {
        items.push_back(item);
        items.back().whole = false;  // carried in part: one copy of it would take all of it
      }
    }
    ImportTotals totals;
    const ImportTarget target{patchId, params.packType, patchFile};
    stored = ImportItems(ctx, *root, target, newSide.base(), false, items, settings, false, &totals);
    bytes = totals.bytes;
  }
  // Written last, so the manifest goes in only once all the carried content has been stored.
  if (stored) {
    const std::string text = manifest.Serialize();
    if (!(*root)->CreateFile(patchId, ToHost(kPatchManifestPath), false, -1, 0) ||
        !(*root)->FillFile(patchId, ToHost(kPatchManifestPath), text.data(), static_cast<uint32_t>(text.size()))) {
      ctx.LibraryError(patchFile, "cannot store the patch's manifest", root->LastError());
      stored = false;
    }
  }
  // Unmounting also happens after a failure, ahead of the removal below, and its own failure
  // spoils the patch too, because the tables are written here.
  const bool written = (*root)->Unmount(patchId);
  if (!written) ctx.LibraryError(patchFile, "cannot write the patch's tables", root->LastError());
  if (!stored || !written) {
    sys::RemoveFile(patchFile);
    ctx.Error(patchFile, "removed the incomplete patch");
    return kExitFailure;
  }
  std::printf("%s: %u changed and %u added files (%s), %zu removals; base %s (%llu entries, %s compared)\n",
              patchFile.c_str(), changed, added, HumanBytes(bytes).c_str(), manifest.removals.size(),
              pos[0].c_str(), static_cast<unsigned long long>(manifest.baseEntries),
              HumanBytes(compareBytes).c_str());
  return kExitOk;
}

}  // namespace kaztool
