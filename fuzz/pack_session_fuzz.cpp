// A pack built from a recipe (pack_recipe.h), with valid FDT encryption and CRCs, goes through
// what a patcher does with it: every file is read read-only, then a writable session deletes,
// creates (with every filter and slice size) and fills files and unloads, and the pack is
// loaded again. Beyond "no crash", the target checks:
//  - a read-only load never changes a clean pack, and a failed repair leaves a dirty one as it
//    was; a successful repair grows the pack by at most the size of its backup;
//  - a file whose chain comes back to a block it went through does not read with success;
//  - after a writable load, the free blocks lie in the data area and overlap neither each other
//    nor a block of a live file whose chain walks soundly, and no two such files share a block;
//  - a writable load that fails leaves the pack and its backup as they were;
//  - after a session whose unload succeeded the pack loads (read-only and writable), every file
//    the session did not touch reads back as the read-only pass read it, every file it wrote
//    reads back as written, deleted files are gone; a second session writing one more file
//    keeps all of that true;
//  - after a session whose unload failed, the next load repairs the pack to what the read-only
//    pass read;
//  - no read of an unsliced filtered file returns true with bytes other than the file's: those
//    of the filter's whole decode of its stored bytes, when that decode gives the content size;
//    and none with any bytes of a zlib file whose stream that decode refuses (its check sum
//    finds the damage), also where the file is read as a stream (a recipe's cacheCode chooses a
//    streamed-decode size of 512 bytes, so that small files take that path when the cache does
//    not keep them);
//  - no single allocation exceeds AllocationLimitFor(the bytes of pack and backup).
// Run with -malloc_limit_mb=2200 (the fixed limit above the proportional one, which this target
// checks itself) and -timeout=60.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filters/rw_filter.h"
#include "filters/rw_filter_mgr.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "pack/default_key.h"
#include "fuzz_support.h"
#include "pack/pack_format.h"
#include "pack_reading.h"
#include "pack_recipe.h"

namespace kaz::fuzz {
namespace {

using FileMap = std::map<std::u16string, std::vector<uint8_t>>;

uint32_t CacheLimitOf(uint8_t cacheCode) {
  static const uint32_t kLimits[3] = {0, 4096, 1u << 20};
  return kLimits[cacheCode % 3];
}

// Stores `bytes` as the content of the file at `path`.
bool Fill(VFileSys& fs, const std::u16string& path, const std::vector<uint8_t>& bytes) {
  Buffer b;
  if (!b.SetBufferSize(static_cast<uint32_t>(bytes.size()))) Fail("no memory for %zu content bytes", bytes.size());
  if (!bytes.empty()) std::memcpy(b.Data(), bytes.data(), bytes.size());
  b.SetSize(static_cast<uint32_t>(bytes.size()));
  return fs.WriteFile(path, b);
}

// Whether the chain of `entry` in `file` comes back to a block it has been through, or overlaps
// one, before it holds the entry's stored bytes; walked over the bytes independently of the
// library. A chain that breaks otherwise (a bad tag, past the end) is not a loop.
bool ChainLoops(const std::vector<uint8_t>& file, const FileEntry& entry) {
  if (file.size() < kPackHeaderSize || entry.storedSize == 0) return false;
  PackHeader h;
  DecodePackHeader(file.data(), &h);
  if (h.unitSize <= kBlockHeaderSize) return false;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // [start, end) of the blocks walked
  uint64_t offset = entry.firstBlock, got = 0;
  for (size_t steps = 0; got < entry.storedSize && steps < 1000000; ++steps) {
    if (offset == 0 || offset > file.size() || file.size() - offset < kBlockHeaderSize) return false;
    uint32_t units = 0;
    uint64_t next = 0;
    if (!DecodeBlockHeader(file.data() + offset, &units, &next) || units == 0) return false;
    const uint64_t end = offset + static_cast<uint64_t>(units) * h.unitSize;
    for (const auto& [from, to] : seen) {
      if (offset < to && from < end) return true;
    }
    seen.emplace_back(offset, end);
    got += BlockCapacity(units, h.unitSize);
    offset = next;
  }
  return false;
}

using Extent = std::pair<uint64_t, uint64_t>;  // [start, end) in the pack file

// The blocks of the chain of `entry` up to its stored size, when the chain walks soundly: every
// block tagged, of at least one unit, inside [dataStart, fdtOffset) of `h`, none visited twice.
bool SoundChain(const std::vector<uint8_t>& file, const PackHeader& h, const FileEntry& entry,
                std::vector<Extent>* blocks) {
  blocks->clear();
  uint64_t offset = entry.firstBlock, got = 0;
  while (got < entry.storedSize) {
    if (offset < h.dataStart || offset >= h.fdtOffset || offset > file.size() ||
        file.size() - offset < kBlockHeaderSize)
      return false;
    uint32_t units = 0;
    uint64_t next = 0;
    if (!DecodeBlockHeader(file.data() + offset, &units, &next) || units == 0) return false;
    const uint64_t end = offset + static_cast<uint64_t>(units) * h.unitSize;
    if (end > h.fdtOffset) return false;
    for (const Extent& b : *blocks) {
      if (offset < b.second && b.first < end) return false;
    }
    blocks->emplace_back(offset, end);
    got += BlockCapacity(units, h.unitSize);
    offset = next;
  }
  return true;
}

// What a writable load must have made sure of: the free blocks lie in the data area and overlap
// neither each other nor any block of a live file whose chain walks soundly, and no two such
// files share a block.
void CheckWritableLayout(VFileSys& fs, const std::string& packNative) {
  VFileSysBase& engine = fs.EngineForTesting();
  const PackHeader& h = engine.Header();
  if (h.unitSize <= kBlockHeaderSize) return;
  std::vector<uint8_t> file;
  ReadBytes(packNative, &file);
  std::vector<std::pair<Extent, std::u16string>> used;
  std::vector<Extent> chain;
  for (uint32_t i = 0; i < engine.NameCount(); ++i) {
    const FileEntry* e = engine.GetEntry(i);
    if (e == nullptr || e->IsDirectory() || e->storedSize == 0 || !SoundChain(file, h, *e, &chain)) continue;
    for (const Extent& b : chain) used.emplace_back(b, engine.PathOf(*e));
  }
  for (const FreeBlock& f : engine.FreeBlocks()) {
    const Extent b{f.offset, f.offset + static_cast<uint64_t>(f.unitCount) * h.unitSize};
    KAZ_FUZZ_CHECK(f.unitCount != 0 && b.first >= h.dataStart && b.second <= h.fdtOffset,
                   "a writable load keeps a free block of %u units at %llu outside the data area [%llu, %llu)",
                   f.unitCount, static_cast<unsigned long long>(f.offset),
                   static_cast<unsigned long long>(h.dataStart), static_cast<unsigned long long>(h.fdtOffset));
    used.emplace_back(b, u"(free)");
  }
  std::sort(used.begin(), used.end());
  for (size_t i = 1; i < used.size(); ++i) {
    KAZ_FUZZ_CHECK(used[i].first.first >= used[i - 1].first.second,
                   "a writable load accepts overlapping blocks of %s at %llu and of %s at %llu",
                   Narrow(used[i - 1].second).c_str(), static_cast<unsigned long long>(used[i - 1].first.first),
                   Narrow(used[i].second).c_str(), static_cast<unsigned long long>(used[i].first.first));
  }
}

// Checks the reads of every unsliced filtered file of the pack against the whole decode of its
// stored bytes (see the list at the top): in pieces of the size chunkCode selects from the start,
// then one piece from the middle after a seek back.
void CheckReadsGiveTheFilesBytes(VFileSys& fs, uint8_t chunkCode) {
  RWFilterMgr mgr;
  if (!mgr.Init(DefaultKeyText(), DefaultKeyLength())) Fail("the filter manager does not take the default key");
  static const uint32_t kChunks[4] = {1, 7, 4096, 65536};
  for (const LiveEntry& e : LiveEntries(fs)) {
    if (e.directory) continue;
    const FileEntry* entry = fs.EngineForTesting().FindEntry(e.path);
    if (entry == nullptr || (entry->flags & kEntryFiltered) == 0 || entry->sliceSize != 0 ||
        entry->storedSize == 0 || entry->storedSize > (8u << 20) || entry->contentSize > (1u << 20)) {
      continue;
    }
    const uint8_t filterType = entry->filterType;
    IRWFilter* filter = filterType >= kFilterZlib && filterType <= kFilterAes ? mgr.GetFilter(filterType) : nullptr;
    if (filter == nullptr) continue;
    Buffer stored, decoded;
    uint32_t contentSize = 0;
    bool sound = false;
    {
      AllocationBound unbounded(0);  // the target's own decode, not the library's
      if (!fs.ReadStoredData(e.path, &stored, &contentSize)) continue;
      sound = stored.Size() != 0 && filter->Decode(stored, decoded, contentSize) && decoded.Size() == contentSize;
    }
    const uint32_t h = fs.OpenFile(e.path);
    if (h == 0) continue;
    std::vector<uint8_t> piece;
    // One read of up to `chunk` bytes at `position`; the bytes it delivered, 0 when it failed.
    auto readAndCheck = [&](uint32_t position, uint32_t chunk) -> uint32_t {
      piece.resize(chunk);
      uint32_t got = 0;
      if (!fs.ReadFile(h, piece.data(), chunk, &got)) return 0;
      KAZ_FUZZ_CHECK(static_cast<uint64_t>(position) + got <= contentSize,
                     "a read of %s returns %u bytes at %u, past its %u bytes", Narrow(e.path).c_str(), got, position,
                     contentSize);
      KAZ_FUZZ_CHECK(filterType != kFilterZlib || sound || got == 0,
                     "a read of %s returns true with %u bytes at %u although its zlib stream does not decode",
                     Narrow(e.path).c_str(), got, position);
      KAZ_FUZZ_CHECK(!sound || std::memcmp(piece.data(), decoded.Data() + position, got) == 0,
                     "a read of %s returns true with %u bytes at %u that are not the file's", Narrow(e.path).c_str(),
                     got, position);
      return got;
    };
    for (uint32_t calls = 0, position = 0; position < contentSize; ++calls) {
      uint32_t chunk = chunkCode % 5 < 4 ? kChunks[chunkCode % 5] : (calls % 2 == 0 ? 3 : 4093);
      if (calls >= 4096) chunk = 1u << 20;
      const uint32_t got = readAndCheck(position, chunk);
      if (got == 0) break;
      position += got;
    }
    const uint32_t middle = contentSize / 2;
    if (fs.SeekFile(h, static_cast<int32_t>(middle), 0) == static_cast<int32_t>(middle)) readAndCheck(middle, 4096);
    fs.CloseFile(h);
  }
}

struct Expectation {
  FileMap files;                 // must read back exactly so
  std::set<std::u16string> gone; // must not exist
};

void Verify(const char* when, VFileSys& fs, const Expectation& expect, uint8_t chunkCode) {
  for (const auto& [path, bytes] : expect.files) {
    std::vector<uint8_t> got;
    const bool ok = ReadWhole(fs, path, chunkCode, &got);
    KAZ_FUZZ_CHECK(ok, "%s: %s no longer reads (code %d, %zu bytes expected)", when, Narrow(path).c_str(),
                   GetLastErrorCode(), bytes.size());
    KAZ_FUZZ_CHECK(got == bytes, "%s: %s reads back different bytes (%zu read, %zu expected)", when,
                   Narrow(path).c_str(), got.size(), bytes.size());
  }
  for (const std::u16string& path : expect.gone) {
    KAZ_FUZZ_CHECK(!fs.FileExists(path), "%s: deleted %s still exists", when, Narrow(path).c_str());
  }
}

// The writable session of the recipe. Records what must hold afterwards in *expect (which
// starts as the read-only pass's view) and returns the result of Unload.
bool RunSession(LoadedPack& pack, const Recipe& recipe, Expectation* expect) {
  VFileSys& fs = pack.fs();
  std::vector<LiveEntry> live = LiveEntries(fs);
  int created = 0;
  for (const Op& op : recipe.ops) {
    std::vector<size_t> dirs;
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i].directory) dirs.push_back(i);
    }
    switch (op.kind % 5) {
      case kOpDelete: {
        if (live.empty()) break;
        const size_t i = op.arg % live.size();
        const std::u16string path = live[i].path;
        if (fs.DeleteFile(path)) {
          expect->files.erase(path);
          expect->gone.insert(path);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      }
      case kOpCreateAndFill:
      case kOpCreateDirectory:
      case kOpCreateEmpty: {
        if (dirs.empty()) break;
        const std::u16string& parent = live[dirs[op.arg % dirs.size()]].path;
        const std::u16string path =
            (parent == u"\\" ? u"" : parent) + u"\\new" + std::u16string(1, static_cast<char16_t>(u'a' + created++));
        const bool directory = op.kind % 5 == kOpCreateDirectory;
        const uint8_t filter = op.filter % 4;
        const uint32_t slice = SliceSizeOf(op.sliceCode);
        if (!fs.CreateFile(path, directory, filter, slice)) break;
        live.push_back(LiveEntry{path, directory});
        expect->gone.erase(path);
        if (directory) break;
        expect->files[path].clear();
        if (op.kind % 5 == kOpCreateEmpty) break;
        const std::vector<uint8_t> content = Content(BoundedContentSize(1 + op.size, filter, slice), op.seed);
        // Encoding new content is the writer's work, not the pack's: outside the bound.
        AllocationBound unbounded(0);
        if (Fill(fs, path, content)) expect->files[path] = content;
        break;
      }
      default: {  // kOpFillExisting
        std::vector<size_t> files;
        for (size_t i = 0; i < live.size(); ++i) {
          if (!live[i].directory) files.push_back(i);
        }
        if (files.empty()) break;
        const std::u16string& path = live[files[op.arg % files.size()]].path;
        const FileEntry* entry = fs.EngineForTesting().FindEntry(path);
        if (entry == nullptr) break;
        const uint32_t slice = (entry->flags & kEntryFiltered) != 0 ? entry->sliceSize : 0;
        const std::vector<uint8_t> content =
            Content(BoundedContentSize(1 + op.size, entry->filterType, slice), op.seed);
        AllocationBound unbounded(0);
        if (Fill(fs, path, content)) expect->files[path] = content;
        break;
      }
    }
  }
  return pack.Unload();
}

}  // namespace
}  // namespace kaz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kaz;
  using namespace kaz::fuzz;
  QuietLog();
  const Recipe recipe = ParseRecipe(data, size);
  VFileSys::SetStreamedDecodeSizeForTesting(recipe.cacheCode / 3 % 2 == 0 ? 512 : 0);
  const PackImage image = BuildPack(recipe);
  const std::string packNative = NativeIn("session.kaz");
  const std::u16string packPath = PathIn("session.kaz");
  const std::string backupNative = NativeIn("session_KAZ_BAK.tmp");
  Remove(backupNative);
  Remove(NativeIn("session.kaz.KAZ_BAK.tmp"));
  if (!WriteBytes(packNative, image.pack)) Fail("cannot write the pack");
  if (image.hasBackup && !WriteBytes(backupNative, image.backup)) Fail("cannot write the backup");
  const uint32_t cacheLimit = CacheLimitOf(recipe.cacheCode);
  const uint8_t chunk = recipe.chunkCode;
  const uint8_t dirty = image.pack.size() > kDirtyByteOffset ? image.pack[kDirtyByteOffset] : 0;
  auto limit = [&] { return AllocationLimitFor(FileSize(packNative) + FileSize(backupNative)); };

  // Read-only pass.
  FileMap original;
  {
    AllocationBound bound(limit());
    LoadedPack pack(packPath, true, cacheLimit);
    if (pack.ok()) {
      original = ReadAllFiles(pack.fs(), chunk);
      CheckReadsGiveTheFilesBytes(pack.fs(), chunk);
    }
    // A repair may write only what its backup holds: checked on the size before the bytes are read.
    const uint64_t grown = FileSize(packNative);
    KAZ_FUZZ_CHECK(grown <= image.pack.size() + image.backup.size(),
                   "a read-only load (code %d) grew the pack from %zu to %llu bytes with a backup of %zu", pack.loadCode(),
                   image.pack.size(), static_cast<unsigned long long>(grown), image.backup.size());
    std::vector<uint8_t> after;
    ReadBytes(packNative, &after);
    for (const auto& [path, bytes] : original) {
      const FileEntry* entry = pack.fs().EngineForTesting().FindEntry(path);
      KAZ_FUZZ_CHECK(entry == nullptr || !ChainLoops(after, *entry),
                     "%s reads with success although its chain comes back to a block it went through",
                     Narrow(path).c_str());
    }
    // A failed repair sets 27; a load that fails after a repair has another code.
    if (dirty == 0 || (dirty == 1 && !pack.ok() && pack.loadCode() == 27)) {
      KAZ_FUZZ_CHECK(after == image.pack, "a read-only load (%s, code %d) changed the pack (dirty byte %u)",
                     pack.ok() ? "succeeded" : "failed", pack.loadCode(), dirty);
    }
  }

  // The writable session.
  Expectation expect{original, {}};
  bool unloaded = false;
  {
    std::vector<uint8_t> before;
    ReadBytes(packNative, &before);
    const bool hadBackup = Exists(backupNative);
    AllocationBound bound(limit());
    LoadedPack pack(packPath, false, cacheLimit);
    if (!pack.ok()) {
      std::vector<uint8_t> after;
      ReadBytes(packNative, &after);
      KAZ_FUZZ_CHECK(after == before, "a failed writable load (code %d) changed the pack", pack.loadCode());
      KAZ_FUZZ_CHECK(Exists(backupNative) == hadBackup, "a failed writable load (code %d) %s a backup",
                     pack.loadCode(), hadBackup ? "removed" : "left");
      return 0;
    }
    CheckWritableLayout(pack.fs(), packNative);
    unloaded = RunSession(pack, recipe, &expect);
  }

  if (!unloaded) {
    // The tables were not written: the next load repairs the pack from its backup.
    AllocationBound bound(limit());
    LoadedPack pack(packPath, true, cacheLimit);
    KAZ_FUZZ_CHECK(pack.ok(), "after a failed unload the pack does not load (code %d)", pack.loadCode());
    Verify("repaired after a failed unload", pack.fs(), Expectation{original, {}}, chunk);
    return 0;
  }

  {
    AllocationBound bound(limit());
    LoadedPack pack(packPath, true, cacheLimit);
    KAZ_FUZZ_CHECK(pack.ok(), "a pack written by a successful session does not load (code %d)", pack.loadCode());
    Verify("after the session", pack.fs(), expect, chunk);
  }

  // A second session: one more file, written where the allocator now puts it.
  const std::vector<uint8_t> probe = Content(9000, 0x5EED0002u);
  {
    AllocationBound bound(limit());
    LoadedPack pack(packPath, false, cacheLimit);
    KAZ_FUZZ_CHECK(pack.ok(), "a pack written by a successful session does not load writable (code %d)",
                   pack.loadCode());
    // A pack whose root entry is missing or is no directory has nowhere to put a new file.
    const FileEntry* root = pack.fs().EngineForTesting().FindEntry(u"\\");
    const bool hasRoot = root != nullptr && root->IsDirectory();
    if (hasRoot) {
      AllocationBound unbounded(0);
      const bool wrote =
          pack.fs().CreateFile(u"\\fuzz_probe", false, 0, 0) && Fill(pack.fs(), u"\\fuzz_probe", probe);
      KAZ_FUZZ_CHECK(wrote, "a second session cannot write a new file (code %d)", GetLastErrorCode());
    }
    KAZ_FUZZ_CHECK(pack.Unload(), "a second session does not unload (code %d)", GetLastErrorCode());
    if (hasRoot) expect.files[u"\\fuzz_probe"] = probe;
  }
  {
    AllocationBound bound(limit());
    LoadedPack pack(packPath, true, cacheLimit);
    KAZ_FUZZ_CHECK(pack.ok(), "a pack after the second session does not load (code %d)", pack.loadCode());
    Verify("after the second session", pack.fs(), expect, chunk);
  }
  return 0;
}
