#include "tree_side.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "content_hash.h"
#include "system.h"

namespace kaztool {

bool TreeSide::Open(Context& ctx, Root& root, const std::string& arg, const PackKey& key,
                    const char16_t* mountPoint, bool writable) {
  name_ = arg;
  mountPoint_ = mountPoint;
  sys::PathStatus st;
  std::string error;
  if (!sys::Status(arg, true, &st, &error)) {
    ctx.Error(arg, error.empty() ? "cannot be read" : error);
    return false;
  }
  if (st.isDirectory) {
    ScanProblems problems;
    if (!ScanNativeTree(ctx, arg, u"\\", false, &items_, &problems, &base_)) return false;
    if (problems.Any()) {
      // A tree that a pack cannot hold as it is would make a patch that differs from it.
      ReportProblems(ctx, arg, problems);
      return false;
    }
    scanWhole_ = problems.whole;
    for (const NativeItem& item : items_) {
      entries_.push_back(SideEntry{item.inner, item.directory, item.directory ? 0 : item.size, item.native});
    }
    return true;
  }
  isPack_ = true;
  id_ = MountPack(ctx, root, arg, key, !writable, mountPoint);
  if (id_ == 0) return false;
  std::vector<PackEntry> listed;
  int32_t code = 0;
  if (!ListTree(root, u"\\", &listed, &code, mountPoint)) {
    ctx.LibraryError(arg, "cannot list the pack", code);
    return false;
  }
  for (size_t i = 1; i < listed.size(); ++i) {
    entries_.push_back(SideEntry{listed[i].path, listed[i].IsDirectory(), listed[i].size, std::string()});
  }
  return true;
}

std::vector<ListedEntry> TreeSide::Listing() const {
  std::vector<ListedEntry> out;
  out.reserve(entries_.size());
  for (const SideEntry& e : entries_) out.push_back(ListedEntry{e.path, e.directory, e.size});
  return out;
}

bool TreeSide::Read(Root& root, const SideEntry& entry,
                    const std::function<bool(const uint8_t*, uint32_t)>& sink, int32_t* code,
                    std::string* what, std::vector<uint8_t>* buffer) const {
  *code = 0;
  if (isPack_) {
    PackEntry e;
    e.path = entry.path;
    e.size = static_cast<uint32_t>(entry.size);
    return ReadPackFile(root, e, sink, code, what, mountPoint_, buffer);
  }
  sys::File file;
  if (!file.OpenForReading(entry.native, what)) return false;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(entry.size, 1), kReadPiece));
  if (buffer->size() < room) buffer->resize(room);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (!file.Read(buffer->data(), room, &got, what)) return false;
    if (got == 0) break;
    total += got;
    if (total > entry.size) break;
    if (!sink(buffer->data(), static_cast<uint32_t>(got))) {
      *what = "stopped";
      *code = -1;
      return false;
    }
  }
  std::string ignored;
  file.Close(&ignored);
  if (total != entry.size) {
    *what = "changed while it was read (" + std::to_string(total) + " bytes, listed " +
            std::to_string(entry.size) + ")";
    return false;
  }
  return true;
}

bool TreeSide::Hash(Root& root, const SideEntry& entry, std::string* hash, int32_t* code, std::string* what) const {
  // Fresh memory for every file would be faulted in anew each time.
  thread_local std::vector<uint8_t> buffer;
  ContentHash h;
  if (!Read(root, entry, [&h](const uint8_t* p, uint32_t n) { h.Update(p, n); return true; }, code, what, &buffer)) {
    return false;
  }
  *hash = h.Finish();
  return true;
}

bool ReadJobs(Context& ctx, uint32_t* jobs, int* exitCode) {
  if (ctx.args().Has("jobs")) {
    const std::string& text = ctx.args().Value("jobs");
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) == 0 || std::stoul(text) > 64) {
      *exitCode = ctx.Usage("--jobs takes a number of threads from 1 to 64, not '" + text + "'");
      return false;
    }
    *jobs = static_cast<uint32_t>(std::stoul(text));
    return true;
  }
  const unsigned n = std::thread::hardware_concurrency();
  *jobs = n == 0 ? 1 : std::min(n, 16u);
  return true;
}

void ForEachParallel(size_t count, uint32_t threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto run = [&]() {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::thread> helpers;
  const size_t extra = std::min<size_t>(threads == 0 ? 0 : threads - 1, count == 0 ? 0 : count - 1);
  for (size_t t = 0; t < extra; ++t) helpers.emplace_back(run);
  run();
  for (std::thread& t : helpers) t.join();
}

}  // namespace kaztool
