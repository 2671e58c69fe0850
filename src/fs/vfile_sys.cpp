/*
 * Serves one pack as a file system: handles with positions sit on top of engine_, which finds
 * entries and moves stored bytes, while filterMgr_ supplies the filters that turn stored bytes
 * into content and back. A read goes from ReadFile through CachedRead to FileDataFetcherIO and
 * then InternalReadFile, which decodes a whole file or just the slices concerned; a plain file
 * bypasses the cache when that holds nothing for it. Sliced files first need their slice table,
 * which has its own small cache in sliceTableCache_. Writes are encoded completely before the
 * engine sees them. Load has to succeed before files are opened, and Unload gives back the handles
 * and the file system ID.
 */
#include "fs/vfile_sys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/md5.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "fs/file_info_fill.h"
#include "pack/byte_order.h"
#include "pack/default_key.h"
#include "pack/pack_info.h"
#include "platform/clock.h"

namespace kaz {

namespace {

// The slot of the private slice-table cache that holds this pack's tables.
constexpr uint32_t kPackTableSlot = 1;

// A position among the children of a directory: the next entry to report, null when done.
class KAZFileIterator : public IFileIterator {
 public:
  // The iterator holds a bare pointer into the engine's entry tree, so it can be used no longer
  // than the entry it points to exists.
  explicit KAZFileIterator(const FileEntry* next) : next(next) {}
  const FileEntry* next;
};

// Whether reads of file system `fsId` can find or leave pages in `cache`: it has a table there and
// the cache may hold pages (a limit of 0 stores nothing and holds nothing).
bool CacheKeepsPages(const FileDataCache* cache, uint32_t fsId) {
  return cache != nullptr && cache->HasFileSystem(fsId) &&
         (cache->ByteLimit() != 0 || cache->UsedBytes() != 0);
}

// Rounds up, so a partly filled last slice counts: 10000 bytes in slices of 4096 give (10000 +
// 4095) / 4096 = 3, and empty content gives 0. The sum is formed in 64 bits because contentSize +
// sliceSize can exceed 32 bits. The slice size must not be 0; callers treat 0 as unsliced before
// they get here.
uint32_t SliceCount(uint32_t contentSize, uint32_t sliceSize) {
  return static_cast<uint32_t>((static_cast<uint64_t>(contentSize) + sliceSize - 1) / sliceSize);
}

}  // namespace

// Delivers decoded file data to the shared data cache.
class VFileSys::FileDataFetcherIO : public IDataFetcherIO {
 public:
  explicit FileDataFetcherIO(VFileSys* owner) : owner_(owner) {}
  bool Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override {
    // InternalReadFile is virtual, so a derived file system that overrides it also changes what
    // reaches the shared cache.
    return owner_->InternalReadFile(unitIndex, start, length, out, dataStart);
  }

 private:
  VFileSys* owner_;
};

// Delivers raw stored bytes (the slice tables) to the private slice-table cache.
class VFileSys::UnitTableFetcherIO : public IDataFetcherIO {
 public:
  explicit UnitTableFetcherIO(VFileSys* owner) : owner_(owner) {}
  bool Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override {
    *dataStart = start;
    if (!out.SetBufferSize(length)) return false;
    uint32_t read = 0;
    // Goes to the engine and not to the owner's InternalReadFile, which would ask for the slice
    // table of a sliced file again and recurse.
    if (!owner_->engine_.InternalReadFile(unitIndex, start, out.Data(), length, &read)) return false;
    if (read > out.Capacity()) return false;
    out.SetSize(read);
    return true;
  }

 private:
  VFileSys* owner_;
};

// The allocators are used without a null check, whereas dataCache and stats may be null.
VFileSys::VFileSys(IdAllocator* fsIds, IdAllocator* handles, FileDataCache* dataCache,
                   ReadStatistics* stats)
    : dataCache_(dataCache), fsIdAllocator_(fsIds), handleAllocator_(handles), stats_(stats) {}

VFileSys::~VFileSys() {
  if (loaded_) Unload();
}

// Returns the new file system ID, or 0 on failure. The failure paths run Unload, which copes with
// a half-built state: it checks the engine, the filter manager and fsId_ one by one, so whatever
// was set up before the failing step is taken down.
uint32_t VFileSys::Load(const std::u16string& rootPath, const uint8_t* keyText, uint32_t keyLength,
                        bool readOnly, uint32_t* fileCount) {
  if (loaded_) Unload();
  if (rootPath.empty() || keyLength > sizeof(keyText_)) {
    LogError(u"VFileSys::Load() 参数错误");
    SetLastErrorCode(InvalidArgument);
    Unload();
    return 0;
  }
  // An absent key selects the default key, so keyText_ holds the key really in use and HasSameKey
  // and UpdateKey can compare it directly.
  if (keyText == nullptr || keyLength == 0) {
    keyText = DefaultKeyText();
    keyLength = DefaultKeyLength();
  }
  std::memcpy(keyText_, keyText, keyLength);
  keyLength_ = keyLength;
  // The filters come first because the engine is handed a pointer to the filter manager when it
  // loads.
  if (!filterMgr_.Init(keyText_, keyLength_)) {
    LogError(u"VFileSys::Load() 初始化RWFilterMgr失败");
    Unload();
    return 0;
  }
  uint32_t count = 0;
  if (!engine_.Load(&filterMgr_, rootPath, keyText_, keyLength_, readOnly, &count)) {
    LogError(u"VFileSys::Load() 初始化VFileSysBase失败");
    Unload();
    return 0;
  }
  // A slot in the slice-table cache is set up for read-only packs alone, whose stored tables do
  // not change while loaded. The count sizes the slot, so an empty pack gets none.
  if (readOnly && count != 0) sliceTableCache_.AddFileSystem(kPackTableSlot, count);
  // The ID is taken after the last step that can fail, so a failed load has none to give back.
  fsId_ = fsIdAllocator_->Allocate();
  if (fileCount != nullptr) *fileCount = count;
  loaded_ = true;
  return fsId_;
}

// Also serves as the clean-up after a failed Load, so it may run when loaded_ was never set. The
// result is that of the engine alone; the remaining steps run even if the engine reports failure.
bool VFileSys::Unload() {
  loaded_ = false;
  for (const auto& [handle, record] : openFiles_) handleAllocator_->Release(handle);
  openFiles_.clear();
  bool result = true;
  // The engine goes before the filter manager, to which it was given a pointer in Load.
  if (engine_.IsLoaded()) result = engine_.Unload();
  if (filterMgr_.IsInitialised()) filterMgr_.Clear();
  sliceTableCache_.RemoveFileSystem(kPackTableSlot);
  if (fsId_ != 0) {
    fsIdAllocator_->Release(fsId_);
    fsId_ = 0;
  }
  return result;
}

uint32_t VFileSys::OpenFile(const std::u16string& path) {
  FileEntry* entry = engine_.FindEntry(path);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return 0;
  }
  if (entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return 0;
  }
  const uint32_t handle = handleAllocator_->Allocate();
  // The record keeps the file index and not the entry pointer. Reads look the entry up again, so a
  // file deleted while open leads to NotFound instead of a dangling pointer.
  openFiles_[handle] = OpenFileRecord{path, entry->index, 0};
  if (stats_ != nullptr) {
    stats_->filesOpened += 1;
    stats_->storedBytesOpened += entry->storedSize;
  }
  return handle;
}

bool VFileSys::CloseFile(uint32_t handle) {
  auto found = openFiles_.find(handle);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  openFiles_.erase(found);
  handleAllocator_->Release(handle);
  return true;
}

// Reads up to count bytes at the handle's position and advances it by what was delivered. An
// unknown handle or a vanished entry returns before the counters are touched; a read at the end of
// the file succeeds with 0 bytes and still adds its time.
bool VFileSys::ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) {
  const uint32_t started = platform::MonotonicClockMs();
  *bytesRead = 0;
  auto found = openFiles_.find(handle);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  OpenFileRecord& record = found->second;
  const FileEntry* entry = engine_.GetEntry(record.fileIndex);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
  bool result = true;
  // SeekFile may leave the position beyond the end, so this test also keeps the subtractions below
  // from wrapping.
  if (record.position < entry->contentSize) {
    const uint32_t want = count < entry->contentSize - record.position
                              ? count
                              : entry->contentSize - record.position;
    FileDataFetcherIO fetcher(this);
    const CacheReadContext ctx{dataCache_, &fetcher, fsId_};
    uint8_t* out = static_cast<uint8_t*>(dest);
    const uint32_t s = entry->sliceSize;
    uint32_t total = 0;
    if ((entry->flags & kEntryFiltered) == 0 && !CacheKeepsPages(dataCache_, fsId_)) {
      // A plain file the cache can neither serve nor keep: its stored bytes are its content, so
      // they go straight from the pack into the destination, in one read and without a copy.
      // As a failed fetch would, a failed read delivers nothing.
      uint32_t read = 0;
      result = engine_.InternalReadFile(entry->index, record.position, out, want, &read);
      if (result) {
        total = want;
        record.position += want;
      }
    }
    // Skipped after a direct read: total already equals want on success, and result is false on
    // failure.
    while (result && total < want) {
      uint32_t piece = want - total;
      // Pieces stop at slice borders, so one request never spans two slices. With s = 4096,
      // position 5000 and 10000 bytes wanted, the pieces are 4096 - 904 = 3192, then 4096, then
      // the remaining 2712.
      if (s != 0 && s - record.position % s < piece) piece = s - record.position % s;
      uint32_t delivered = 0;
      result = CachedRead(ctx, entry->index, entry->index, entry->contentSize, out + total,
                          record.position, piece, &delivered);
      // Runs for a failed piece too, so the position and *bytesRead agree on what was delivered
      // before the failure.
      record.position += delivered;
      total += delivered;
      // Unsliced files are read in one piece.
      if (s == 0) break;
    }
    *bytesRead = total;
  }
  if (stats_ != nullptr) {
    stats_->bytesRead += *bytesRead;
    stats_->readClockTicks += platform::MonotonicClockMs() - started;
  }
  return result;
}

int32_t VFileSys::SeekFile(uint32_t handle, int32_t offset, uint32_t origin) {
  auto found = openFiles_.find(handle);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    return -1;
  }
  OpenFileRecord& record = found->second;
  // An origin other than kFromCurrent and kFromEnd counts from the start of the file. From the end
  // of a 100-byte file, offset -10 gives 90; a target past the end is accepted, and ReadFile then
  // delivers nothing.
  int64_t base = 0;
  if (origin == kFromCurrent) {
    base = record.position;
  } else if (origin == kFromEnd) {
    const FileEntry* entry = engine_.GetEntry(record.fileIndex);
    if (entry == nullptr) {
      SetLastErrorCode(NotFound);
      return -1;
    }
    base = entry->contentSize;
  }
  const int64_t target = base + offset;
  // Positions are reported as signed 32-bit values; one that cannot be is refused like a
  // negative one.
  if (target < 0 || target > INT32_MAX) return -1;
  // Reached only for an accepted target, so a refused seek leaves the position where it was.
  record.position = static_cast<uint32_t>(target);
  return static_cast<int32_t>(target);
}

uint32_t VFileSys::GetFileSize(const std::u16string& path) {
  const FileEntry* entry = engine_.FindEntry(path);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return kInvalidFileSize;
  }
  if (entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return kInvalidFileSize;
  }
  return entry->contentSize;
}

uint32_t VFileSys::GetFileSize(uint32_t handle) {
  auto found = openFiles_.find(handle);
  if (found == openFiles_.end()) {
    SetLastErrorCode(InvalidArgument);
    return kInvalidFileSize;
  }
  const FileEntry* entry = engine_.GetEntry(found->second.fileIndex);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return kInvalidFileSize;
  }
  return entry->contentSize;
}

bool VFileSys::FileExists(const std::u16string& path) { return engine_.Exists(path); }

bool VFileSys::GetFileInfo(const std::u16string& path, FileInfo* info) {
  const FileEntry* entry = engine_.FindEntry(path);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
  // Directories are described too, unlike in GetFileSize, which refuses them.
  FillFileInfo(info, FileNamePart(path), entry->contentSize, entry->index, entry->flags,
               entry->sliceSize, entry->filterType);
  return true;
}

// Null stands for a missing path as well as for a directory without children, and info is then
// left untouched. Otherwise info describes the first child and the new iterator already points at
// the second, or at null if there is just one.
IFileIterator* VFileSys::FindFirstChild(const std::u16string& path, FileInfo* info) {
  const int32_t saved = GetLastErrorCode();
  const FileEntry* dir = engine_.FindEntry(path);
  SetLastErrorCode(saved);  // a missing directory is reported by the null result alone
  if (dir == nullptr || dir->firstChild == nullptr) return nullptr;
  const FileEntry* child = dir->firstChild;
  FillFileInfo(info, FileNamePart(engine_.PathOf(*child)), child->contentSize, child->index,
               child->flags, child->sliceSize, child->filterType);
  return new KAZFileIterator(child->nextSibling);
}

bool VFileSys::FindNextChild(IFileIterator* iterator, FileInfo* info) {
  // The cast is unchecked, so the iterator must come from FindFirstChild of this class; null is
  // accepted and ends the listing.
  auto* it = static_cast<KAZFileIterator*>(iterator);
  if (it == nullptr || it->next == nullptr) return false;
  const FileEntry* entry = it->next;
  FillFileInfo(info, FileNamePart(engine_.PathOf(*entry)), entry->contentSize, entry->index,
               entry->flags, entry->sliceSize, entry->filterType);
  it->next = entry->nextSibling;
  return true;
}

bool VFileSys::CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType,
                          uint32_t sliceSize) {
  return engine_.CreateFile(path, isDirectory, filterType, sliceSize);
}

// Builds the stored form. A sliced file is a table of one 32-bit stored size per slice followed by
// the encoded slices in order, which is the layout InternalReadFile walks. For 10 bytes in slices
// of 4 the table takes 12 bytes and the slices encode 4, 4 and 2 bytes. Empty content with a slice
// size gives an empty stored form.
bool VFileSys::EncodeContent(IRWFilter* filter, uint32_t sliceSize, const uint8_t* content,
                             uint32_t size, Buffer* stored) {
  const uint32_t s = sliceSize;
  if (s == 0) {
    Buffer input;
    if (!input.SetBufferSize(size)) return false;
    std::memcpy(input.Data(), content, size);
    input.SetSize(size);
    return filter->Encode(input, *stored);
  }
  // Slices are encoded into separate buffers first, because their stored sizes must be known
  // before the table and the total can be laid out.
  const uint32_t k = SliceCount(size, s);
  std::vector<Buffer> slices(k);
  Buffer input;
  // Starts with the table's own size and is kept in 64 bits, so the limit check after the loop
  // sees the true sum.
  uint64_t total = 4ull * k;
  for (uint32_t i = 0; i < k; ++i) {
    // Cannot overflow: i is at most k - 1, and (k - 1) * s is less than size.
    const uint32_t offset = i * s;
    const uint32_t length = size - offset < s ? size - offset : s;
    if (!input.SetBufferSize(length)) return false;
    std::memcpy(input.Data(), content + offset, length);
    input.SetSize(length);
    if (!filter->Encode(input, slices[i])) return false;
    total += slices[i].Size();
  }
  if (total > UINT32_MAX) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (!stored->SetBufferSize(static_cast<uint32_t>(total))) return false;
  uint8_t* out = stored->Data();
  uint8_t* body = out + 4ull * k;
  for (uint32_t i = 0; i < k; ++i) {
    StoreU32(out + 4ull * i, slices[i].Size());
    std::memcpy(body, slices[i].Data(), slices[i].Size());
    body += slices[i].Size();
  }
  stored->SetSize(static_cast<uint32_t>(total));
  return true;
}

bool VFileSys::WriteFile(const std::u16string& path, const Buffer& data) {
  const FileEntry* entry = engine_.FindEntry(path);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
  if (entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return false;
  }
  if ((entry->flags & kEntryFiltered) == 0) {
    // Without a filter the stored bytes are the content, so both sizes are the same.
    return engine_.WriteFile(path, data.Data(), data.Size(), data.Size());
  }
  IRWFilter* filter = filterMgr_.GetFilter(entry->filterType);
  if (filter == nullptr) return false;
  Buffer stored;
  // Encoding finishes before the engine is called, so a missing filter or a failed encoding leaves
  // the pack as it was.
  if (!EncodeContent(filter, entry->sliceSize, data.Data(), data.Size(), &stored)) return false;
  return engine_.WriteFile(path, stored.Data(), stored.Size(), data.Size());
}

bool VFileSys::DeleteFile(const std::u16string& path) { return engine_.DeleteFile(path); }

// Fetches the table at the front of a sliced file's stored bytes, 4 bytes per slice, through the
// private cache. Requires a slice size other than 0.
bool VFileSys::ReadSliceTable(const FileEntry& entry, Buffer* table) {
  const uint64_t t64 = 4ull * SliceCount(entry.contentSize, entry.sliceSize);
  // The table is part of the stored bytes, so one larger than them means a damaged entry. Checking
  // first also bounds the allocation by the stored size.
  if (t64 > entry.storedSize) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  const uint32_t t = static_cast<uint32_t>(t64);
  if (!table->SetBufferSize(t)) return false;
  UnitTableFetcherIO fetcher(this);
  const CacheReadContext ctx{&sliceTableCache_, &fetcher, kPackTableSlot};
  uint32_t delivered = 0;
  if (!CachedRead(ctx, entry.index, entry.index, t, table->Data(), 0, t, &delivered) ||
      delivered != t) {
    return false;
  }
  table->SetSize(t);
  return true;
}

bool VFileSys::InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                                uint32_t* dataStart) {
  const FileEntry* entry = engine_.GetEntry(fileIndex);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
  // Nothing stored means empty content; there is no table to read and nothing to decode.
  if (entry->storedSize == 0) {
    out.SetSize(0);
    *dataStart = 0;
    return true;
  }
  if ((entry->flags & kEntryFiltered) == 0) {
    if (!out.SetBufferSize(length)) return false;
    uint32_t read = 0;
    if (!engine_.InternalReadFile(fileIndex, start, out.Data(), length, &read)) return false;
    out.SetSize(read);
    *dataStart = start;
    return true;
  }
  IRWFilter* filter = filterMgr_.GetFilter(entry->filterType);
  if (filter == nullptr) return false;
  Buffer scratch;
  const uint32_t s = entry->sliceSize;
  // An unsliced filtered file can only be decoded from its beginning as a whole, so start and
  // length are ignored and *dataStart becomes 0.
  if (s == 0) {
    if (!scratch.SetBufferSize(entry->storedSize)) return false;
    uint32_t read = 0;
    if (!engine_.InternalReadFile(fileIndex, 0, scratch.Data(), entry->storedSize, &read)) {
      return false;
    }
    scratch.SetSize(read);
    const bool decoded = filter->Decode(scratch, out, entry->contentSize);
    if (!decoded || out.Size() != entry->contentSize) {
      // A stream that decodes to another length than the entry records is damage.
      if (decoded) SetLastErrorCode(ReadFailed);
      LogError(u"VFileSys::InternalReadFile() 解压未分片文件失败，srcSize:%u，destSize:%u", read,
               entry->contentSize);
      return false;
    }
    *dataStart = 0;
    return true;
  }

  Buffer table;
  if (!ReadSliceTable(*entry, &table)) return false;
  const uint32_t k = table.Size() / 4;
  const uint32_t first = start / s;
  // Index of the slice holding the last requested byte; a length of 0 is treated as 1 to keep the
  // subtraction from wrapping. With s = 4096, start 5000 and length 10000, first is 1 and last is
  // 14999 / 4096 = 3.
  uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(start) + (length ? length : 1) - 1) / s);
  // A request may run past the end, so last is clamped to the final slice. If first is still
  // larger, the start itself lies beyond the content.
  if (last >= k) last = k - 1;
  if (first > last) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  // Slices have no stored offsets, so the position comes from adding up the sizes before them.
  // With three slices of 100, 120 and 80 stored bytes, slice 2 begins at 12 + 100 + 120 = 232.
  uint64_t offset = table.Size();
  for (uint32_t i = 0; i < first; ++i) offset += LoadU32(table.Data() + 4ull * i);
  // Every slice holds s content bytes but the last, which holds the rest; the output holds the
  // content bytes of slices first to last, which bounds every allocation by the content size.
  const uint64_t firstByte = static_cast<uint64_t>(first) * s;
  // For 10000 content bytes and s = 4096, slices 1 to 2 run from 4096 to min(12288, 10000), so
  // room is 5904.
  const uint64_t endByte = std::min<uint64_t>((static_cast<uint64_t>(last) + 1) * s, entry->contentSize);
  if (firstByte >= endByte) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  const uint32_t room = static_cast<uint32_t>(endByte - firstByte);
  // A single slice is decoded straight into the output; several go through one scratch buffer.
  const bool direct = first == last;
  if (!direct && !out.SetBufferSize(room)) return false;
  Buffer decoded;
  uint32_t appended = 0;
  for (uint32_t i = first; i <= last; ++i) {
    const uint32_t stored = LoadU32(table.Data() + 4ull * i);
    // A table entry that points outside the stored bytes is damage, not a read to attempt.
    if (stored == 0 || offset + stored > entry->storedSize) {
      SetLastErrorCode(ReadFailed);
      return false;
    }
    if (!scratch.SetBufferSize(stored)) return false;
    uint32_t read = 0;
    if (!engine_.InternalReadFile(fileIndex, static_cast<uint32_t>(offset), scratch.Data(), stored,
                                  &read) ||
        read != stored) {
      return false;
    }
    scratch.SetSize(read);
    const uint64_t sliceStart = static_cast<uint64_t>(i) * s;
    // Full slices must decode to s bytes, the last to the remainder: 10000 - 8192 = 1808 for slice
    // 2 of the example above.
    const uint32_t expected =
        static_cast<uint32_t>(std::min<uint64_t>(s, entry->contentSize - sliceStart));
    Buffer& target = direct ? out : decoded;
    // A slice that decodes to another length would shift every later byte: damage.
    const bool ok = filter->Decode(scratch, target, expected);
    if (!ok || target.Size() != expected) {
      if (ok) SetLastErrorCode(ReadFailed);
      LogError(u"VFileSys::InternalReadFile() 解压分片文件失败，分片索引:%u，srcSize:%u，destSize:%u", i,
               stored, s);
      return false;
    }
    // Stays within the buffer, since the expected sizes of slices first to last add up to room.
    if (!direct) std::memcpy(out.Data() + appended, decoded.Data(), expected);
    appended += expected;
    offset += stored;
  }
  out.SetSize(appended);
  *dataStart = static_cast<uint32_t>(firstByte);
  return true;
}

// The engine writes the pack, Load opens it writable, and the root directory is then made through
// the normal CreateFile path. If that last step fails, Unload gives back the ID that Load took.
uint32_t VFileSys::CreateAndLoad(const std::u16string& path, const PackCreateParams& params) {
  PackCreateParams copy = params;
  if (copy.keyLength == 0) {
    std::memcpy(copy.keyText, DefaultKeyText(), DefaultKeyLength());
    copy.keyLength = DefaultKeyLength();
  }
  // The default start applies only if both halves are 0; the high half then stays 0.
  if (copy.dataStartLow == 0 && copy.dataStartHigh == 0) {
    copy.dataStartLow = static_cast<uint32_t>(kDefaultDataStart);
  }
  if (copy.keyLength > sizeof(copy.keyText)) {
    SetLastErrorCode(InvalidArgument);
    return 0;
  }
  if (!engine_.Create(path, copy)) return 0;
  const uint32_t id = Load(path, copy.keyText, copy.keyLength, false, nullptr);
  if (id == 0) return 0;
  if (!CreateFile(u"\\", true, 0, 0)) {
    Unload();
    return 0;
  }
  return id;
}

void VFileSys::GetPackInfo(PackInfo* info) const {
  FillPackInfo(engine_.Header(), engine_.FreeBlocks(), info);
}

bool VFileSys::ReadPackInfo(const std::u16string& path, PackInfo* info) {
  return engine_.ReadPackInfo(path, info);
}

bool VFileSys::ReadPackInfoV1(const std::u16string& path, PackInfo* info) {
  return engine_.ReadPackInfoV1(path, info);
}

bool VFileSys::UpgradeToVer2(UpgradeProgress* progress, const std::u16string& path, bool wideNames,
                             const uint8_t* keyText, uint32_t keyLength) {
  return engine_.UpgradeToVer2(progress, path, wideNames, keyText, keyLength);
}

bool VFileSys::FindFileIndex(const std::u16string& path, uint32_t* fileIndex) {
  // The caller's error code is restored, so a lookup that finds nothing shows in the return value
  // alone.
  const int32_t saved = GetLastErrorCode();
  const FileEntry* entry = engine_.FindEntry(path);
  SetLastErrorCode(saved);
  if (entry == nullptr) return false;
  *fileIndex = entry->index;
  return true;
}

bool VFileSys::GetPathByFileIndex(uint32_t fileIndex, std::u16string* path) {
  // A deleted entry has no path to report: nothing can be opened under it any more.
  const int32_t saved = GetLastErrorCode();
  const FileEntry* entry = engine_.GetEntry(fileIndex);
  SetLastErrorCode(saved);
  if (entry == nullptr) return false;
  *path = engine_.PathOf(*entry);
  return true;
}

uint8_t VFileSys::DefaultFilterType() const { return engine_.Header().packType; }

bool VFileSys::HasSameKey(const VFileSys& other) const {
  // Lengths are compared first, so the memcmp covers bytes that both keys really use.
  return keyLength_ == other.keyLength_ && std::memcmp(keyText_, other.keyText_, keyLength_) == 0;
}

// Returns the bytes as stored, without decoding, in the form that WriteStoredData accepts together
// with the content size.
bool VFileSys::ReadStoredData(const std::u16string& path, Buffer* stored, uint32_t* contentSize) {
  const FileEntry* entry = engine_.FindEntry(path);
  if (entry == nullptr) return false;
  if (entry->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return false;
  }
  if (!stored->SetBufferSize(entry->storedSize)) return false;
  uint32_t read = 0;
  // An empty file skips the engine read; read stays 0 and the call succeeds with an empty buffer.
  if (entry->storedSize != 0 &&
      !engine_.InternalReadFile(entry->index, 0, stored->Data(), entry->storedSize, &read)) {
    return false;
  }
  stored->SetSize(read);
  *contentSize = entry->contentSize;
  return true;
}

bool VFileSys::WriteStoredData(const std::u16string& path, const Buffer& stored, uint32_t contentSize) {
  return engine_.WriteFile(path, stored.Data(), stored.Size(), contentSize);
}

// Works in two phases: files get new stored bytes one at a time while their old data is held in
// done, and then all of them are committed or all reverted. It must run while filterMgr_ still has
// the old key, because InternalReadFile decodes with it.
bool VFileSys::ReencryptAesFiles(IRWFilter* newKey) {
  struct Replaced {
    std::u16string path;
    VFileSysBase::ReplacedData old;
  };
  std::vector<Replaced> done;
  bool ok = true;
  for (uint32_t index = 0; ok && index < engine_.NameCount(); ++index) {
    const int32_t saved = GetLastErrorCode();
    const FileEntry* entry = engine_.GetEntry(index);
    SetLastErrorCode(saved);  // deleted names have no entry
    // Deleted entries, files under other filters and files without stored bytes do not depend on
    // the AES key.
    if (entry == nullptr || entry->filterType != kFilterAes || entry->storedSize == 0) continue;
    Buffer content;
    uint32_t dataStart = 0;
    Buffer stored;
    ok = InternalReadFile(index, 0, entry->contentSize, content, &dataStart) &&
         content.Size() == entry->contentSize &&
         EncodeContent(newKey, entry->sliceSize, content.Data(), content.Size(), &stored);
    if (!ok) break;
    // The path is copied out before the replacement, since a revert needs it later.
    Replaced r{engine_.PathOf(*entry), {}};
    ok = engine_.ReplaceFileData(r.path, stored.Data(), stored.Size(), entry->contentSize, &r.old);
    // A failed replacement is not recorded, so the revert below covers just the files that were
    // switched.
    if (ok) done.push_back(std::move(r));
  }
  // The slice tables of the old stored bytes are stale either way.
  sliceTableCache_.RemoveFileSystem(kPackTableSlot);
  for (Replaced& r : done) {
    if (ok) {
      engine_.CommitReplacedData(&r.old);
    } else {
      engine_.RevertReplacedData(r.path, &r.old);
    }
  }
  return ok;
}

bool VFileSys::UpdateKey(const uint8_t* keyText, uint32_t keyLength) {
  if (keyText == nullptr || keyLength == 0) {
    keyText = DefaultKeyText();
    keyLength = DefaultKeyLength();
  }
  // Comparing the lengths first keeps memcmp inside keyText_, because keyLength_ never exceeds its
  // size.
  if (keyLength == keyLength_ && std::memcmp(keyText, keyText_, keyLength) == 0) return true;
  if (keyLength > sizeof(keyText_)) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  // The new key lives in a separate filter so that the pack's own filters can still decode the old
  // bytes. Pages in the shared data cache hold decoded content, which re-encryption does not
  // change.
  AESFilter newAes;
  if (!newAes.SetKey(keyText, keyLength)) return false;
  if (!ReencryptAesFiles(&newAes)) return false;
  if (!filterMgr_.UpdateKey(keyText, keyLength)) return false;
  // The key text and the engine's digest change after the files and the filters have, so an
  // earlier failure leaves both describing the old key.
  std::memcpy(keyText_, keyText, keyLength);
  keyLength_ = keyLength;
  uint8_t digest[kMd5DigestSize];
  ComputeMd5(keyText_, keyLength_, digest);
  engine_.SetKeyDigest(digest);
  return true;
}

}  // namespace kaz
