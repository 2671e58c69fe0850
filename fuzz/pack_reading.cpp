/*
 * Drives a VFileSys from load to unload and copies out what it serves. The constructor attempts
 * the load once, and a zero id afterwards means that nothing is loaded. LiveEntries walks the name
 * indices of the engine, and ReadAllFiles opens, reads and closes the listed files one after
 * another through ReadWhole.
 */
#include "pack_reading.h"

#include "foundation/error.h"

namespace kaz::fuzz {

LoadedPack::LoadedPack(const std::u16string& path, bool readOnly, uint32_t cacheLimit, const uint8_t* key,
                       uint32_t keyLength) {
  if (readOnly) cache_ = std::make_unique<FileDataCache>(cacheLimit);
  fs_ = std::make_unique<VFileSys>(&ids_, &handles_, cache_.get(), &stats_);
  // Cleared first, and read back right after Load, so that loadCode_ cannot carry an error left by
  // an earlier call.
  SetLastErrorCode(0);
  id_ = fs_->Load(path, key, keyLength, readOnly, &count_);
  loadCode_ = GetLastErrorCode();
  if (id_ != 0 && cache_ != nullptr) cache_->AddFileSystem(id_, count_);
}

LoadedPack::~LoadedPack() { Unload(); }

bool LoadedPack::Unload() {
  if (id_ == 0) return false;
  if (cache_ != nullptr) cache_->RemoveFileSystem(id_);
  // Cleared before the return, so that the destructor does nothing after an explicit Unload.
  id_ = 0;
  return fs_->Unload();
}

std::vector<LiveEntry> LiveEntries(VFileSys& fs) {
  std::vector<LiveEntry> live;
  VFileSysBase& engine = fs.EngineForTesting();
  for (uint32_t i = 0; i < engine.NameCount(); ++i) {
    const FileEntry* e = engine.GetEntry(i);
    if (e != nullptr) live.push_back(LiveEntry{engine.PathOf(*e), e->IsDirectory()});
  }
  return live;
}

bool ReadWhole(VFileSys& fs, const std::u16string& path, uint8_t chunkCode, std::vector<uint8_t>* out) {
  out->clear();
  const uint32_t h = fs.OpenFile(path);
  if (h == 0) return false;
  const uint32_t size = fs.GetFileSize(h);
  bool ok = size != kInvalidFileSize;
  static const uint32_t kChunks[4] = {1, 7, 4096, 65536};
  std::vector<uint8_t> piece;
  for (uint32_t calls = 0; ok && out->size() < size; ++calls) {
    uint32_t chunk = chunkCode % 5 < 4 ? kChunks[chunkCode % 5] : (calls % 2 == 0 ? 3 : 4093);
    if (calls >= 4096) chunk = 1u << 20;
    piece.resize(chunk);
    uint32_t got = 0;
    ok = fs.ReadFile(h, piece.data(), chunk, &got);
    // Without this break, successful empty reads would loop forever; the size comparison at the
    // end then gives false.
    if (ok && got == 0) break;
    if (ok) out->insert(out->end(), piece.begin(), piece.begin() + got);
  }
  if (ok && out->size() == size) {
    uint8_t extra = 0;
    // Starts at 1, so a read that succeeds without setting it fails the check.
    uint32_t got = 1;
    ok = fs.ReadFile(h, &extra, 1, &got) && got == 0;
  }
  fs.CloseFile(h);
  return ok && out->size() == size;
}

std::map<std::u16string, std::vector<uint8_t>> ReadAllFiles(VFileSys& fs, uint8_t chunkCode) {
  std::map<std::u16string, std::vector<uint8_t>> files;
  for (const LiveEntry& e : LiveEntries(fs)) {
    if (e.directory) continue;
    std::vector<uint8_t> bytes;
    // A file that fails is left out, which keeps it apart from an empty one.
    if (ReadWhole(fs, e.path, chunkCode, &bytes)) files[e.path] = std::move(bytes);
  }
  return files;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace kaz::fuzz
