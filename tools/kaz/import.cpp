/*
 * Turns native files and directories into pack entries in two passes. The scan walks the source
 * and fills a list of NativeItem, checking names, file types and sizes without touching the pack.
 * The import then goes through that list in order, reading one file at a time into memory and
 * creating and filling its entry. A directory stands before its contents in the list, so a parent
 * is created ahead of its children. Because time passes between the two passes, the size recorded
 * by the scan is checked again when the file is read.
 */
#include "import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pack_access.h"
#include "text.h"

namespace kaztool {

namespace {

// GetFileSize reports sizes as signed 32-bit values: larger files cannot be read back.
constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;

// `expected` is the size the scan recorded. The buffer is resized to exactly that, so one vector
// can serve many files in turn; after a failure its content may be partial.
bool ReadWholeNative(const std::string& path, uint64_t expected, std::vector<uint8_t>* out, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  out->resize(static_cast<size_t>(expected));
  size_t total = 0;
  while (total < out->size()) {
    const ssize_t n = ::read(fd, out->data() + total, out->size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  // A file that grew would still fill the buffer and look complete, so one more byte is tried.
  // With 100 bytes expected, a file now 101 bytes long is refused here, while one cut to 60 ends
  // the loop early with total 60 and is refused as well.
  uint8_t probe = 0;
  const ssize_t more = total == out->size() ? ::read(fd, &probe, 1) : 0;
  ::close(fd);
  if (total != out->size() || more > 0) {
    *error = "the file changed size while it was read";
    return false;
  }
  return true;
}

bool ScanDirectory(Context& ctx, const std::string& dir, const std::u16string& inner, std::vector<NativeItem>* items) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ctx.Error(dir, std::string("cannot read the directory: ") + std::strerror(errno));
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart. It is saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readErrno = errno;
  ::closedir(d);
  if (readErrno != 0) {
    ctx.Error(dir, std::string("cannot read the directory: ") + std::strerror(readErrno));
    return false;
  }
  // readdir promises no order. Sorting by name makes the same tree give the same item order each
  // time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string native = dir + (dir.back() == '/' ? "" : "/") + name;
    std::u16string wide;
    if (!Utf8ToUtf16(name, &wide)) {
      ctx.Error(native, "the name is not valid UTF-8 and cannot be stored in a pack");
      return false;
    }
    // Without this check a native file named `a\b` would be stored as `b` inside a directory `a`.
    if (wide.find(u'\\') != std::u16string::npos) {
      ctx.Error(native, "the name contains a backslash, which a pack reads as a separator");
      return false;
    }
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) {
      ctx.Error(native, std::string("cannot read: ") + std::strerror(errno));
      return false;
    }
    // lstat describes the link itself; stat then refills `st` from the target, so the size used
    // below is the file's own. Leaving out linked directories also keeps the recursion from
    // running in circles through a link to a parent. A dangling link is skipped too.
    if (S_ISLNK(st.st_mode)) {
      if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ctx.Error(native, "skipped: a symbolic link to something other than a file");
        continue;
      }
    }
    NativeItem item;
    item.native = native;
    item.inner = JoinPackPath(inner, wide);
    if (S_ISDIR(st.st_mode)) {
      item.directory = true;
      items->push_back(item);
      if (!ScanDirectory(ctx, native, item.inner, items)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        ctx.Error(native, "too large for a pack (at most 2 GiB - 1 bytes per file)");
        return false;
      }
      item.size = static_cast<uint64_t>(st.st_size);
      items->push_back(item);
    } else {
      ctx.Error(native, "skipped: not a regular file or directory");
    }
  }
  return true;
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
    // For example, 8192 passes, while 5000 leaves a remainder of 904 and is refused.
    if (!ParseByteCount(args.Value("slice"), &slice) || slice % 4096 != 0) {
      *exitCode = ctx.Usage("--slice takes a multiple of 4096 bytes, not '" + args.Value("slice") + "'");
      return false;
    }
    settings->sliceSize = slice;
  }
  return true;
}

bool ScanNativeTree(Context& ctx, const std::string& source, const std::u16string& inner, bool includeTop,
                    std::vector<NativeItem>* items) {
  struct stat st {};
  // stat follows links, unlike the lstat used for the entries below, so a source that is itself a
  // link to a directory is walked.
  if (::stat(source.c_str(), &st) != 0) {
    ctx.Error(source, std::strerror(errno));
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
      ctx.Error(source, "too large for a pack (at most 2 GiB - 1 bytes per file)");
      return false;
    }
    items->push_back(NativeItem{source, inner, false, static_cast<uint64_t>(st.st_size)});
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    ctx.Error(source, "not a regular file or directory");
    return false;
  }
  // Without the top item only the contents are listed, still with paths below `inner`.
  if (includeTop) items->push_back(NativeItem{source, inner, true, 0});
  return ScanDirectory(ctx, source, inner, items);
}

bool ImportItems(Context& ctx, Root& root, uint32_t id, const std::vector<NativeItem>& items,
                 const ImportSettings& settings, bool replace, ImportTotals* totals) {
  uint64_t totalBytes = 0;
  // Directory items carry size 0, so the progress total counts file bytes alone.
  for (const NativeItem& item : items) totalBytes += item.size;
  ctx.progress().Start("storing", totalBytes, true);
  uint64_t done = 0;
  std::vector<uint8_t> data;
  for (const NativeItem& item : items) {
    const std::string shown = DisplayPackPath(item.inner);
    if (replace) {
      PackEntry existing;
      int32_t ignored = 0;
      // A failed lookup counts as nothing being there: the item is then created as new, and the
      // code is not needed.
      if (GetPackEntry(root, item.inner, &existing, &ignored)) {
        if (existing.IsDirectory() != item.directory) {
          ctx.Error(item.native, std::string("cannot store as ") + shown + ": the pack has a " +
                                     (existing.IsDirectory() ? "directory" : "file") + " there");
          return false;
        }
        // A directory that is already there needs no work and is not counted. A replaced file
        // counts in both `replaced` and `files`.
        if (item.directory) continue;
        if (!root->DeleteFile(id, item.inner.c_str())) {
          ctx.LibraryError(item.native, "cannot replace " + shown, root.LastError());
          return false;
        }
        ++totals->replaced;
      }
    }
    if (item.directory) {
      if (!root->CreateFile(id, item.inner.c_str(), true, 0, 0)) {
        ctx.LibraryError(item.native, "cannot create the directory " + shown, root.LastError());
        return false;
      }
      ++totals->directories;
      continue;
    }
    std::string error;
    if (!ReadWholeNative(item.native, item.size, &data, &error)) {
      ctx.Error(item.native, "cannot read: " + error);
      return false;
    }
    // The source has been read in full by now, so an unreadable file leaves no new empty entry
    // behind.
    if (!root->CreateFile(id, item.inner.c_str(), false, settings.filterType, settings.sliceSize)) {
      ctx.LibraryError(item.native, "cannot create " + shown, root.LastError());
      return false;
    }
    // CreateFile alone already gives an empty file, so FillFile runs only when there are bytes.
    // The cast loses nothing, since the scan admits at most 0x7FFFFFFF bytes per file.
    if (!data.empty() &&
        !root->FillFile(id, item.inner.c_str(), data.data(), static_cast<uint32_t>(data.size()))) {
      ctx.LibraryError(item.native, "cannot store the content of " + shown, root.LastError());
      return false;
    }
    ++totals->files;
    totals->bytes += item.size;
    done += item.size;
    ctx.progress().Update(done);
  }
  ctx.progress().Finish();
  return true;
}

}  // namespace kaztool
