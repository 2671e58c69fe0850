#include "import.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "host_text.h"

namespace kaztool {

namespace {

// GetFileSize reports sizes as signed 32-bit values: larger files cannot be read back.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;

// The longest path a pack stores, in UTF-8 bytes with its leading separator.
constexpr size_t kMaxPackPathBytes = 510;

bool ReadWholeNative(const std::string& path, uint64_t expected, std::vector<uint8_t>* out, std::string* error) {
  sys::File file;
  if (!file.OpenForReading(path, error)) return false;
  // A 32-bit process may not find room for a large file: that fails this file, not the tool.
  try {
    out->resize(static_cast<size_t>(expected));
  } catch (const std::bad_alloc&) {
    *error = "not enough memory to read the file whole";
    return false;
  }
  size_t total = 0;
  while (total < out->size()) {
    size_t n = 0;
    if (!file.Read(out->data() + total, out->size() - total, &n, error)) return false;
    if (n == 0) break;
    total += n;
  }
  uint8_t probe = 0;
  size_t more = 0;
  if (total == out->size() && !file.Read(&probe, 1, &more, error)) return false;
  file.Close(error);
  if (total != out->size() || more > 0) {
    *error = "the file changed size while it was read";
    return false;
  }
  return true;
}

// ASCII case folded, as a pack compares names.
std::u16string FoldCase(const std::u16string& path) {
  std::u16string out = path;
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// One walk over a native tree. Directories on the current path are kept by identity, so that a
// symbolic link leading back up (a loop) is recognised; a link into the tree being packed is
// recognised by its resolved path.
class TreeScanner {
 public:
  TreeScanner(Context& ctx, std::vector<NativeItem>* items, ScanProblems* problems)
      : ctx_(ctx), items_(items), problems_(problems) {}

  // Scans below `dir`, whose path in the pack is `inner` and below the base `relative`. *whole
  // tells whether everything below it was taken as the library's walk finds it.
  bool ScanTop(const std::string& dir, const sys::PathStatus& st, const std::u16string& inner,
               const std::u16string& relative, bool* whole) {
    if (!sys::RealPath(dir, &topReal_)) {
      ctx_.Error(dir, "cannot resolve the path");
      return false;
    }
    return ScanDirectory(dir, st, inner, relative, whole);
  }

 private:
  void Skip(const std::string& native, const std::string& why) {
    ctx_.Error(native, "skipped: " + why);
    ++problems_->skipped;
  }

  // Whether the resolved `target` is the tree being packed or lies inside it.
  bool InsideTop(const std::string& target) const {
    if (target.compare(0, topReal_.size(), topReal_) != 0) return false;
    return target.size() == topReal_.size() || sys::IsSeparator(topReal_.back()) ||
           sys::IsSeparator(target[topReal_.size()]);
  }

  bool OnPath(const sys::PathStatus& st) const {
    for (const auto& [volume, id] : path_) {
      if (volume == st.volume && id == st.fileId) return true;
    }
    return false;
  }

  bool ScanDirectory(const std::string& dir, const sys::PathStatus& dirStat, const std::u16string& inner,
                     const std::u16string& relative, bool* whole) {
    std::vector<std::string> names;
    std::string why;
    if (!sys::ListDirectory(dir, &names, &why)) {
      ctx_.Error(dir, "cannot read the directory: " + why);
      return false;
    }
    std::sort(names.begin(), names.end());
    path_.emplace_back(dirStat.volume, dirStat.fileId);
    const bool ok = ScanNames(dir, names, inner, relative, whole);
    path_.pop_back();
    return ok;
  }

  bool ScanNames(const std::string& dir, const std::vector<std::string>& names, const std::u16string& inner,
                 const std::u16string& relative, bool* whole) {
    *whole = true;
    for (const std::string& name : names) {
      const std::string native = dir + (sys::IsSeparator(dir.back()) ? "" : "/") + name;
      std::u16string wide;
      if (!Utf8ToUtf16(name, &wide)) {
        Skip(native, "the name is not valid UTF-8 and cannot be stored in a pack");
        *whole = false;
        continue;
      }
      if (wide.find(u'\\') != std::u16string::npos) {
        Skip(native, "the name contains a backslash, which a pack reads as a separator");
        *whole = false;
        continue;
      }
      sys::PathStatus st;
      std::string why;
      if (!sys::Status(native, false, &st, &why)) {
        ctx_.Error(native, "cannot read: " + why);
        return false;
      }
      if (st.isLink) {
        *whole = false;  // the library's walk would take a link as what it leads to, unchecked
        if (!sys::Status(native, true, &st, nullptr)) {
          Skip(native, "a symbolic link whose target does not exist");
          continue;
        }
        if (st.isDirectory) {
          std::string resolved;
          if (!sys::RealPath(native, &resolved)) {
            Skip(native, "a symbolic link that cannot be resolved");
            continue;
          }
          if (InsideTop(resolved)) {
            Skip(native, "a symbolic link into the tree being packed (" + resolved + ")");
            continue;
          }
          if (OnPath(st)) {
            Skip(native, "a symbolic link to a directory it is inside of, a loop (" + resolved + ")");
            continue;
          }
        } else if (!st.isRegular) {
          Skip(native, "a symbolic link to something other than a file or directory");
          continue;
        }
      }
      NativeItem item;
      item.native = native;
      item.inner = JoinPackPath(inner, wide);
      item.relative = JoinPackPath(relative, wide);
      if (Utf16ToUtf8(item.inner).size() > kMaxPackPathBytes) *whole = false;
      if (st.isDirectory) {
        item.directory = true;
        const size_t at = items_->size();
        items_->push_back(item);
        bool below = false;
        if (!ScanDirectory(native, st, item.inner, item.relative, &below)) return false;
        (*items_)[at].whole = below;
        if (!below) *whole = false;
      } else if (st.isRegular) {
        if (st.size > kMaxFileSize) {
          ctx_.Error(native, "too large for a pack (at most 2 GiB - 1 bytes per file)");
          return false;
        }
        item.size = st.size;
        items_->push_back(item);
      } else {
        Skip(native, "not a regular file or directory");
        *whole = false;
      }
    }
    return true;
  }

  Context& ctx_;
  std::vector<NativeItem>* items_;
  ScanProblems* problems_;
  std::string topReal_;
  std::vector<std::pair<uint64_t, uint64_t>> path_;  // (volume, file id) of each directory
};

// Keeps the first of each group of items whose pack paths differ only in ASCII case (a pack
// holds one of them); a directory left out takes everything below it along.
void DropCaseCollisions(Context& ctx, std::vector<NativeItem>* items, ScanProblems* problems) {
  std::map<std::u16string, size_t> first;  // folded pack path -> index of the kept item
  std::vector<std::u16string> droppedDirs;   // folded, with a trailing separator
  std::vector<NativeItem> kept;
  kept.reserve(items->size());
  for (NativeItem& item : *items) {
    const std::u16string folded = FoldCase(item.inner);
    bool below = false;
    for (const std::u16string& dir : droppedDirs) {
      if (folded.compare(0, dir.size(), dir) == 0) below = true;
    }
    if (below) continue;
    auto found = first.find(folded);
    if (found == first.end()) {
      first.emplace(folded, kept.size());
      kept.push_back(std::move(item));
      continue;
    }
    const NativeItem& winner = kept[found->second];
    ctx.Error(item.native, "not stored" + std::string(item.directory ? " (with everything below it)" : "") +
                               ": its name in the pack, " + DisplayPackPath(item.inner) +
                               ", differs only in case from " + winner.native + ", which is stored");
    ++problems->collisions;
    if (item.directory) droppedDirs.push_back(folded + u"\\");
    // The library's walk of a directory above would take the left-out item along.
    for (std::u16string up = folded; up.rfind(u'\\') != 0 && up.rfind(u'\\') != std::u16string::npos;) {
      up.erase(up.rfind(u'\\'));
      auto dir = first.find(up);
      if (dir != first.end()) kept[dir->second].whole = false;
    }
  }
  *items = std::move(kept);
}
}  // namespace

bool ReadImportSettings(Context& ctx, ImportSettings* settings, int* exitCode) {
  const ParsedArgs& args = ctx.args();
  if (args.Has("filter")) {
    const std::string& name = args.Value("filter");
    if (name == "none") settings->filterType = -1;
    else if (name == "zlib") settings->filterType = 1;
    else if (name == "lzma") settings->filterType = 2;
    else if (name == "aes") settings->filterType = 3;
    else {
      *exitCode = ctx.Usage("unknown filter '" + name + "' (none, zlib, lzma or aes)");
      return false;
    }
  }
  if (args.Has("slice")) {
    uint32_t slice = 0;
    if (!ParseByteCount(args.Value("slice"), &slice) || slice % 4096 != 0) {
      *exitCode = ctx.Usage("--slice takes a multiple of 4096 bytes, not '" + args.Value("slice") + "'");
      return false;
    }
    settings->sliceSize = slice;
    settings->sliceGiven = true;
  }
  if (args.Has("jobs")) {
    // The library takes the number of its encoding threads from its environment.
    const std::string& jobs = args.Value("jobs");
    uint32_t n = 0;
    if (jobs.empty() || jobs.size() > 2 || jobs.find_first_not_of("0123456789") != std::string::npos ||
        (n = static_cast<uint32_t>(std::stoul(jobs))) == 0 || n > 64) {
      *exitCode = ctx.Usage("--jobs takes a number of threads from 1 to 64, not '" + jobs + "'");
      return false;
    }
    sys::SetEnv("KAZ_ENCODE_THREADS", jobs.c_str());
  }
  if (args.Has("lzma-x86")) {
    // The library reads the converter setting from its environment too.
    const std::string& mode = args.Value("lzma-x86");
    if (mode != "auto" && mode != "off") {
      *exitCode = ctx.Usage("--lzma-x86 takes auto or off, not '" + mode + "'");
      return false;
    }
    sys::SetEnv("KAZ_LZMA_X86", mode.c_str());
  }
  return true;
}

uint32_t EffectiveSliceSize(const ImportSettings& settings, uint8_t packType) {
  if (settings.sliceGiven) return settings.sliceSize;
  const int32_t filter = settings.filterType == 0 ? packType : settings.filterType;
  return filter > 0 ? kDefaultSliceSize : 0;
}

bool ReadPackLayout(Context& ctx, PackCreateParams* params, int* exitCode) {
  params->unitSize = 512;
  params->packType = 1;  // zlib: see kDefaultSliceSize for the measurement behind the defaults
  if (ctx.args().Has("unit")) {
    uint32_t unit = 0;
    if (!ParseByteCount(ctx.args().Value("unit"), &unit) || unit == 0 || unit % 512 != 0) {
      *exitCode = ctx.Usage("--unit takes a non-zero multiple of 512 bytes, not '" + ctx.args().Value("unit") + "'");
      return false;
    }
    params->unitSize = unit;
  }
  if (ctx.args().Has("type")) {
    const std::string& type = ctx.args().Value("type");
    if (type != "0" && type != "1" && type != "2") {
      *exitCode = ctx.Usage("--type takes 0 (none), 1 (zlib) or 2 (lzma), not '" + type + "'");
      return false;
    }
    params->packType = static_cast<uint8_t>(type[0] - '0');
  }
  return true;
}

bool ScanNativeTree(Context& ctx, const std::string& source, const std::u16string& inner, bool includeTop,
                    std::vector<NativeItem>* items, ScanProblems* problems, std::string* base) {
  sys::PathStatus st;
  std::string why;
  if (!sys::Status(source, true, &st, &why)) {
    ctx.Error(source, why);
    return false;
  }
  if (!st.isRegular && !st.isDirectory) {
    ctx.Error(source, "not a regular file or directory");
    return false;
  }
  // A top that is an item is found in its parent directory under its real name; a directory
  // without a parent (the file system's root) is the base itself.
  *base = source;
  std::u16string relative = u"\\";
  std::string real;
  if ((st.isRegular || includeTop) && sys::RealPath(source, &real)) {
    size_t cut = std::string::npos;
    for (size_t i = 0; i < real.size(); ++i) {
      if (sys::IsSeparator(real[i])) cut = i;
    }
    std::u16string name;
    if (cut != std::string::npos && cut + 1 < real.size() && Utf8ToUtf16(real.substr(cut + 1), &name)) {
      // The file system's root ("/", "C:\\") keeps its separator.
      const bool root = cut == 0 || (cut == 2 && real[1] == ':');
      *base = real.substr(0, root ? cut + 1 : cut);
      relative = JoinPackPath(u"\\", name);
    }
  }
  if (st.isRegular) {
    if (st.size > kMaxFileSize) {
      ctx.Error(source, "too large for a pack (at most 2 GiB - 1 bytes per file)");
      return false;
    }
    NativeItem item;
    item.native = source;
    item.inner = inner;
    item.size = st.size;
    item.relative = relative;
    items->push_back(item);
    return true;
  }
  if (includeTop) {
    NativeItem item;
    item.native = source;
    item.inner = inner;
    item.directory = true;
    item.relative = relative;
    items->push_back(item);
  }
  const std::u16string below = includeTop ? relative : std::u16string(u"\\");
  TreeScanner scanner(ctx, items, problems);
  bool whole = false;
  if (!scanner.ScanTop(source, st, inner, below, &whole)) return false;
  if (includeTop) {
    // The top can go in one copy only when it is found by name in its base.
    (*items)[0].whole = whole && below != u"\\" && Utf16ToUtf8(inner).size() <= kMaxPackPathBytes;
  }
  const uint32_t collisions = problems->collisions;
  DropCaseCollisions(ctx, items, problems);
  problems->whole = !includeTop && whole && problems->collisions == collisions;
  return true;
}

void ReportProblems(Context& ctx, const std::string& pack, const ScanProblems& problems) {
  if (!problems.Any()) return;
  ctx.Error(pack, "completed with problems: " + std::to_string(problems.collisions) +
                      " left out for a name that differs only in case, " + std::to_string(problems.skipped) +
                      " skipped (named above)");
}

namespace {

// Where the tool mounts the native directory it copies from.
constexpr char16_t kSourceMountPoint[] = u"\\native_source";

// Moves the progress bar as the library reports each file copied. The library calls it on
// this thread, in the copy's order.
class CopiedBytes final : public CopyProgress {
 public:
  CopiedBytes(ProgressBar& bar, uint64_t* done) : bar_(bar), done_(done) {}
  void OnCopyBegin(int32_t) override {}
  void OnCopyFile(int32_t, const KAZ_WCHAR* path, uint32_t size) override {
    ++files_;
    copied_.insert(FoldCase(FromHost(path)));
    *done_ += size;
    bar_.Update(*done_);
  }
  void OnCopyEnd(bool) override {}
  uint32_t files() const { return files_; }
  // Whether the file at `path` in the source root (ASCII case ignored) was copied.
  bool Copied(const std::u16string& path) const { return copied_.count(FoldCase(path)) != 0; }

 private:
  ProgressBar& bar_;
  uint64_t* done_;
  uint32_t files_ = 0;
  std::set<std::u16string> copied_;
};

// Stores items into one pack. Every file absent from the pack is first created empty with the
// asked filter and slice size; then the library's copy from the base directory, mounted as a
// native directory, streams the content into those files (a whole tree in one copy where it can,
// so that its files are encoded ahead on every thread), and no file is held whole. A file the
// pack holds already gets its new content in a spare file made with the asked settings, which a
// copy within the pack (stored bytes unchanged) then puts over the old one: the old content
// stays until the new one is complete. Where the base cannot be mounted, files are read whole
// and stored with FillFile.
class Importer {
 public:
  Importer(Context& ctx, Root& root, const ImportTarget& target, const std::string& base, bool sourceWhole,
           const ImportSettings& settings, bool replace, ImportTotals* totals)
      : ctx_(ctx), root_(root), target_(target), base_(base), sourceWhole_(sourceWhole), settings_(settings),
        replace_(replace), totals_(totals), sliceSize_(EffectiveSliceSize(settings, target.packType)) {
    // A directory that holds the pack (or its backup beside it) would be copied with it.
    std::string packDir = target.packFile;
    while (!packDir.empty() && !sys::IsSeparator(packDir.back())) packDir.pop_back();
    if (packDir.empty()) packDir = ".";
    if (!sys::RealPath(packDir, &packDirReal_)) packDirReal_.clear();
  }
  ~Importer() {
    if (sourceId_ != 0) root_->Unmount(sourceId_);
  }
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  bool Run(const std::vector<NativeItem>& items) {
    uint64_t totalBytes = 0;
    for (const NativeItem& item : items) totalBytes += item.size;
    ctx_.progress().Start("storing", totalBytes, true);
    streamed_ = AnyFile(items, 0, items.size()) && SourceMounted();
    const bool ok = Prepare(items) && Store(items);
    if (!ok) {
      RemoveUnfilled();
      return false;
    }
    ctx_.progress().Finish();
    return true;
  }

 private:
  bool Store(const std::vector<NativeItem>& items) {
    if (!streamed_) {
      for (const NativeItem& item : items) {
        if (!item.directory && !StoreWhole(item)) return false;
      }
      return true;
    }
    if (sourceWhole_ && existing_.empty() && !HoldsPack(base_)) {
      // The whole source in one copy: its files are encoded ahead across all its directories.
      return CopyTree(items, 0, items.size(), u"\\", u"\\", base_);
    }
    for (size_t i = 0; i < items.size();) {
      const NativeItem& item = items[i];
      if (item.directory) {
        const size_t end = EndOfTree(items, i);
        if (CopiesWhole(items, i, end)) {
          if (!CopyTree(items, i + 1, end, item.relative, item.inner, item.native)) return false;
          i = end;
          continue;
        }
      } else if (!StoreOne(item)) {
        return false;
      }
      ++i;
    }
    return true;
  }

  // The index after the last item below the directory at `at` (items are in depth-first order).
  static size_t EndOfTree(const std::vector<NativeItem>& items, size_t at) {
    const std::u16string prefix = items[at].inner == u"\\" ? u"\\" : items[at].inner + u"\\";
    size_t end = at + 1;
    while (end < items.size() && items[end].inner.compare(0, prefix.size(), prefix) == 0) ++end;
    return end;
  }

  // Whether the directory at `at` can go in one copy: everything below it is an item, it holds
  // a file and none that the pack holds already.
  bool CopiesWhole(const std::vector<NativeItem>& items, size_t at, size_t end) {
    const NativeItem& dir = items[at];
    if (!dir.whole || dir.relative == u"\\" || dir.inner == u"\\") return false;
    for (size_t i = at + 1; i < end; ++i) {
      if (existing_.count(items[i].inner) != 0) return false;
    }
    return AnyFile(items, at + 1, end) && !HoldsPack(dir.native);
  }

  static bool AnyFile(const std::vector<NativeItem>& items, size_t at, size_t end) {
    for (size_t i = at; i < end; ++i) {
      if (!items[i].directory) return true;
    }
    return false;
  }

  // Whether the native directory holds the pack (and so its backup) somewhere below it, or
  // cannot be resolved.
  bool HoldsPack(const std::string& dir) const {
    std::string real;
    if (!sys::RealPath(dir, &real)) return true;
    return !packDirReal_.empty() && packDirReal_.compare(0, real.size(), real) == 0 &&
           (packDirReal_.size() == real.size() || sys::IsSeparator(real.back()) ||
            sys::IsSeparator(packDirReal_[real.size()]));
  }

  // Checks the items against what the pack holds before anything is stored: with `replace`, a
  // file where the pack has a directory (or the reverse) fails, and existing files are noted
  // (they are replaced as they are stored, so that a failure half-way loses none). Creates, in
  // item order, the missing directories (with the pack's default filter, as a copy makes them)
  // and, when the content is streamed, every missing file, empty, with the asked settings.
  bool Prepare(const std::vector<NativeItem>& items) {
    for (const NativeItem& item : items) {
      const std::string shown = DisplayPackPath(item.inner);
      if (replace_) {
        PackEntry existing;
        int32_t ignored = 0;
        if (GetPackEntry(root_, item.inner, &existing, &ignored)) {
          if (existing.IsDirectory() != item.directory) {
            ctx_.Error(item.native, std::string("cannot store as ") + shown + ": the pack has a " +
                                        (existing.IsDirectory() ? "directory" : "file") + " there");
            return false;
          }
          if (!item.directory) existing_.insert(item.inner);
          continue;
        }
      }
      if (item.directory) {
        if (!root_->CreateFile(target_.id, ToHost(item.inner), true, 0, 0)) {
          ctx_.LibraryError(item.native, "cannot create the directory " + shown, root_.LastError());
          return false;
        }
        ++totals_->directories;
        continue;
      }
      if (!streamed_) continue;
      const std::u16string made = HighestMissing(item.inner);
      if (!root_->CreateFile(target_.id, ToHost(item.inner), false, settings_.filterType, sliceSize_)) {
        ctx_.LibraryError(item.native, "cannot create " + shown, root_.LastError());
        return false;
      }
      created_.push_back({item.inner, made});
    }
    return true;
  }

  // After a failure: the files created ahead that received no content are removed again, with
  // the directories made for them that hold nothing stored (an empty source file's stays, as it
  // was stored).
  void RemoveUnfilled() {
    for (const auto& [inner, made] : created_) {
      if (stored_.count(FoldCase(inner)) != 0) continue;
      PackEntry entry;
      int32_t ignored = 0;
      if (!GetPackEntry(root_, inner, &entry, &ignored) || entry.IsDirectory() || entry.size != 0) continue;
      std::u16string doomed = inner;
      if (!made.empty() && made != inner) {
        const std::u16string prefix = FoldCase(made) + u"\\";
        bool holdsStored = false;
        for (const std::u16string& kept : stored_) holdsStored = holdsStored || kept.compare(0, prefix.size(), prefix) == 0;
        if (!holdsStored) doomed = made;
      }
      root_->DeleteFile(target_.id, ToHost(doomed));
    }
  }

  void Count(const NativeItem& item) {
    stored_.insert(FoldCase(item.inner));
    ++totals_->files;
    totals_->bytes += item.size;
    if (existing_.count(item.inner) != 0) ++totals_->replaced;
  }

  // Copies the native directory `relative` (below the base) to `inner` in one call: the items
  // [at, end) are what it holds. `shown` names it in a message.
  bool CopyTree(const std::vector<NativeItem>& items, size_t at, size_t end, const std::u16string& relative,
                const std::u16string& inner, const std::string& shown) {
    CopiedBytes progress(ctx_.progress(), &done_);
    const bool copied = root_->CopyFiles(sourceId_, ToHost(relative), target_.id, ToHost(inner), &progress);
    // Only the files the copy stored count; the one it failed on is left as it was.
    for (size_t i = at; i < end; ++i) {
      if (items[i].directory || (!copied && !progress.Copied(items[i].relative))) continue;
      Count(items[i]);
    }
    if (!copied) {
      ctx_.LibraryError(shown, "cannot store the content of " + DisplayPackPath(inner) + " (" +
                                   std::to_string(progress.files()) + " files below it stored)",
                        root_.LastError());
      return false;
    }
    return true;
  }

  // A short name at the pack's root that the pack does not hold, for a file's new content until
  // it replaces the old one.
  std::u16string SpareName() {
    for (uint32_t n = 0;; ++n) {
      const std::u16string name = u"\\.kaz-new" + (n == 0 ? u"" : u"-" + Widen(std::to_string(n)));
      if (!EntryExists(name)) return name;
    }
  }

  static std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

  bool EntryExists(const std::u16string& inner) {
    PackEntry entry;
    int32_t ignored = 0;
    return GetPackEntry(root_, inner, &entry, &ignored);
  }

  // Streams one file into the pack: into the empty file made ahead, or, for a file the pack
  // holds, into a spare file with the asked settings that then replaces the old one.
  bool StoreOne(const NativeItem& item) {
    const std::string shown = DisplayPackPath(item.inner);
    if (existing_.count(item.inner) == 0) {
      if (item.size != 0 &&
          !root_->CopyFiles(sourceId_, ToHost(item.relative), target_.id, ToHost(item.inner), nullptr)) {
        ctx_.LibraryError(item.native, "cannot store the content of " + shown, root_.LastError());
        return false;
      }
    } else {
      // The library has no rename: the content is written twice.
      const std::u16string spare = SpareName();
      bool ok = root_->CreateFile(target_.id, ToHost(spare), false, settings_.filterType, sliceSize_);
      ok = ok && root_->CopyFiles(sourceId_, ToHost(item.relative), target_.id, ToHost(spare), nullptr);
      ok = ok && root_->CopyFiles(target_.id, ToHost(spare), target_.id, ToHost(item.inner), nullptr);
      const int32_t code = root_.LastError();
      const bool spareGone = !EntryExists(spare) || root_->DeleteFile(target_.id, ToHost(spare));
      if (!ok) {
        ctx_.LibraryError(item.native, "cannot store the content of " + shown, code);
        return false;
      }
      if (!spareGone) {
        ctx_.LibraryError(item.native, "stored, but cannot remove " + DisplayPackPath(spare), root_.LastError());
        return false;
      }
    }
    Count(item);
    done_ += item.size;
    ctx_.progress().Update(done_);
    return true;
  }

  // Reads one file whole and stores it with CreateFile and FillFile (the base is not mounted).
  bool StoreWhole(const NativeItem& item) {
    const std::string shown = DisplayPackPath(item.inner);
    std::string error;
    if (!ReadWholeNative(item.native, item.size, &data_, &error)) {
      ctx_.Error(item.native, "cannot read: " + error);
      return false;
    }
    if (existing_.count(item.inner) == 0) {
      if (!CreateAndFill(item.inner)) {
        ctx_.LibraryError(item.native, "cannot store the content of " + shown, failedCode_);
        return false;
      }
    } else {
      const std::u16string spare = SpareName();
      bool ok = CreateAndFill(spare);
      if (ok && !root_->CopyFiles(target_.id, ToHost(spare), target_.id, ToHost(item.inner), nullptr)) {
        failedCode_ = root_.LastError();
        ok = false;
      }
      const bool spareGone = !EntryExists(spare) || root_->DeleteFile(target_.id, ToHost(spare));
      if (!ok) {
        ctx_.LibraryError(item.native, "cannot store the content of " + shown, failedCode_);
        return false;
      }
      if (!spareGone) {
        ctx_.LibraryError(item.native, "stored, but cannot remove " + DisplayPackPath(spare), root_.LastError());
        return false;
      }
    }
    std::vector<uint8_t>().swap(data_);
    Count(item);
    done_ += item.size;
    ctx_.progress().Update(done_);
    return true;
  }

  // The topmost of `inner` and its ancestors that the pack does not hold (empty: it holds it).
  std::u16string HighestMissing(const std::u16string& inner) {
    std::u16string missing;
    for (std::u16string p = inner; p.size() > 1 && !EntryExists(p);
         p = p.substr(0, std::max<size_t>(p.rfind(u'\\'), 1))) {
      missing = p;
    }
    return missing;
  }

  // Creates the file at `inner` with the settings and the content read into data_. False after
  // the library's failure is known; the entries this created are then removed again.
  bool CreateAndFill(const std::u16string& inner) {
    const std::u16string made = HighestMissing(inner);
    const bool ok =
        root_->CreateFile(target_.id, ToHost(inner), false, settings_.filterType, sliceSize_) &&
        (data_.empty() ||
         root_->FillFile(target_.id, ToHost(inner), data_.data(), static_cast<uint32_t>(data_.size())));
    if (!ok) {
      const int32_t code = root_.LastError();
      if (!made.empty()) root_->DeleteFile(target_.id, ToHost(made));
      failedCode_ = code;
    }
    return ok;
  }

  // Mounts the base directory read-only. False when it cannot be mounted: its files are then
  // read whole.
  bool SourceMounted() {
    if (sourceId_ != 0) return true;
    std::u16string path;
    std::string error;
    if (NativeToLibraryPath(base_, &path, &error)) {
      sourceId_ = root_->Mount(ToHost(path), ToHost(kSourceMountPoint), nullptr, 0, true);
    }
    if (sourceId_ == 0) ctx_.Verbose(base_ + ": cannot be mounted as a directory; its files are read whole");
    return sourceId_ != 0;
  }

  Context& ctx_;
  Root& root_;
  const ImportTarget& target_;
  const std::string& base_;
  bool sourceWhole_;
  const ImportSettings& settings_;
  bool replace_;
  ImportTotals* totals_;
  uint32_t sliceSize_;  // of the files stored
  std::string packDirReal_;
  uint32_t sourceId_ = 0;
  bool streamed_ = false;  // the base is mounted: content goes through the library's copy
  uint64_t done_ = 0;
  std::vector<uint8_t> data_;
  std::set<std::u16string> existing_;  // files of the pack that items replace
  // Files created ahead, empty, each with the topmost entry its creation made.
  std::vector<std::pair<std::u16string, std::u16string>> created_;
  std::set<std::u16string> stored_;      // items stored, ASCII case folded
  int32_t failedCode_ = 0;
};

}  // namespace

bool ImportItems(Context& ctx, Root& root, const ImportTarget& target, const std::string& base, bool baseWhole,
                 const std::vector<NativeItem>& items, const ImportSettings& settings, bool replace,
                 ImportTotals* totals) {
  Importer importer(ctx, root, target, base, baseWhole, settings, replace, totals);
  return importer.Run(items);
}

}  // namespace kaztool
