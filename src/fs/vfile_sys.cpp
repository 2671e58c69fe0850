#include "fs/vfile_sys.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/md5.h"
#include "filters/parallel_decoder.h"
#include "foundation/thread_local.h"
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

// While a read decodes slices ahead of its pieces (DecodeAhead) on this thread: a slice that
// fails to decode is not logged (the piece that needs it decodes it again and reports it), and a
// failed read of stored bytes (logged by the engine) is noted.
struct BatchScope;
KAZ_THREAD_LOCAL BatchScope* t_batch = nullptr;
struct BatchScope {
  BatchScope() { t_batch = this; }
  ~BatchScope() { t_batch = nullptr; }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
  bool readFailed = false;
  uint32_t readFailedSlice = 0;  // the slice whose stored bytes could not be read
  void ReadFailedAt(uint32_t slice) {
    if (readFailed) return;
    readFailed = true;
    readFailedSlice = slice;
  }
};

// Puts [start, end) of the file's bytes held in `held` from `heldStart` into `out`.
bool Deliver(const Buffer& held, uint32_t heldStart, uint32_t start, uint64_t end, Buffer& out,
             uint32_t* dataStart) {
  const uint32_t n = static_cast<uint32_t>(end - start);
  if (!out.SetBufferSize(n)) return false;
  std::memcpy(out.Data(), held.Data() + (start - heldStart), n);
  out.SetSize(n);
  *dataStart = start;
  return true;
}

}  // namespace

// Delivers decoded file data to the shared data cache.
class VFileSys::FileDataFetcherIO : public IDataFetcherIO {
 public:
  FileDataFetcherIO(VFileSys* owner, DecodedStretch* kept) : owner_(owner), kept_(kept) {}
  bool Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override {
    return owner_->FetchFileData(*kept_, unitIndex, start, length, out, dataStart);
  }

 private:
  VFileSys* owner_;
  DecodedStretch* kept_;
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

uint32_t VFileSys::Load(const std::u16string& rootPath, const uint8_t* keyText, uint32_t keyLength,
                        bool readOnly, uint32_t* fileCount) {
  if (loaded_) Unload();
  ForgetDecoded();
  engine_.SetCheckLayoutReadOnly((keyLength & KazMountFlag::CheckLayout) != 0);
  keyLength &= ~KazMountFlag::CheckLayout;
  if (rootPath.empty() || keyLength > sizeof(keyText_)) {
    LogError(u"VFileSys::Load() 参数错误");
    SetLastErrorCode(InvalidArgument);
    Unload();
    return 0;
  }
  if (keyText == nullptr || keyLength == 0) {
    keyText = DefaultKeyText();
    keyLength = DefaultKeyLength();
  }
  std::memcpy(keyText_, keyText, keyLength);
  keyLength_ = keyLength;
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
  if (readOnly && count != 0) sliceTableCache_.AddFileSystem(kPackTableSlot, count);
  fsId_ = fsIdAllocator_->Allocate();
  if (fileCount != nullptr) *fileCount = count;
  loaded_ = true;
  return fsId_;
}

bool VFileSys::Unload() {
  loaded_ = false;
  {
    TableLock::Exclusive hold(handlesLock_);
    for (uint32_t handle = 0; handle < openFiles_.size(); ++handle) {
      if (openFiles_[handle] != nullptr) handleAllocator_->Release(handle);
    }
    openFiles_.clear();
    openCount_ = 0;
  }
  ForgetDecoded();
  bool result = true;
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
  {
    TableLock::Exclusive hold(handlesLock_);
    if (handle >= openFiles_.size()) {
      // Room for the handle and those that follow it, so that the table grows rarely.
      openFiles_.resize(std::max<size_t>(static_cast<size_t>(handle) + 1, 2 * openFiles_.size()));
    }
    Record record;
    if (!spareRecords_.empty()) {
      record = std::move(spareRecords_.back());
      spareRecords_.pop_back();
    } else {
      record = std::make_shared<OpenFileRecord>();
    }
    record->fileIndex = entry->index;
    openFiles_[handle] = std::move(record);
    ++openCount_;
  }
  if (stats_ != nullptr) {
    stats_->Add(stats_->filesOpened, 1);
    stats_->Add(stats_->storedBytesOpened, entry->storedSize);
  }
  return handle;
}

VFileSys::Record VFileSys::FindRecord(uint32_t handle) {
  {
    TableLock::Shared hold(handlesLock_);  // readers on different threads do not meet
    if (Record* found = Slot(handle)) return *found;
  }
  SetLastErrorCode(InvalidArgument);
  return nullptr;
}

bool VFileSys::CloseFile(uint32_t handle) {
  Record record;
  {
    TableLock::Exclusive hold(handlesLock_);
    if (Record* found = Slot(handle)) {
      record = std::move(*found);
      *found = nullptr;
      --openCount_;
    }
  }
  if (record == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  {
    // Waits for a read in flight on the handle; one that has not begun finds it closed.
    platform::ScopedLock hold(record->readLock);
    record->closed = true;
    SetStreamAside(record->fileIndex, record->kept);
  }
  handleAllocator_->Release(handle);
  // Out of the table, so no read can take it up any more: when none holds it either, it serves
  // a later open.
  if (record.use_count() == 1) {
    {
      // After any read that held it, in the lock's order.
      platform::ScopedLock hold(record->readLock);
      record->closed = false;
      record->position = 0;
      record->runEnd = UINT32_MAX;
      record->readAhead = 0;
    }
    TableLock::Exclusive hold(handlesLock_);
    if (spareRecords_.size() < kSpareRecords) spareRecords_.push_back(std::move(record));
  }
  return true;
}

bool VFileSys::ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) {
  // The clock is read before anything else, unless the read may be served wholly from the data
  // cache: such a read is timed only once in ReadStatistics::kHitTimingInterval on each thread,
  // and then counts for that many (a hit takes microseconds, far below the clock's resolution,
  // so its ticks are counted in expectation).
  const bool mayHit = CacheKeepsPages(dataCache_, fsId_);
  uint32_t weight = 1;
  bool timed = true;
  if (mayHit) {
    KAZ_THREAD_LOCAL uint32_t t_hitReads = 0;
    timed = ++t_hitReads % ReadStatistics::kHitTimingInterval == 0;
  }
  uint32_t started = timed ? platform::MonotonicClockMs() : 0;
  *bytesRead = 0;
  const Record held = FindRecord(handle);
  if (held == nullptr) return false;
  platform::ScopedLock hold(held->readLock);
  if (held->closed) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  OpenFileRecord& record = *held;
  const FileEntry* entry = engine_.GetEntry(record.fileIndex);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
  bool result = true;
  if (record.position < entry->contentSize) {
    const uint32_t want = count < entry->contentSize - record.position
                              ? count
                              : entry->contentSize - record.position;
    FileDataFetcherIO fetcher(this, &record.kept);
    const CacheReadContext ctx{dataCache_, &fetcher, fsId_};
    uint8_t* out = static_cast<uint8_t*>(dest);
    const uint32_t s = entry->sliceSize;
    uint32_t total = 0;
    if ((entry->flags & kEntryFiltered) == 0 && !mayHit) {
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
    // Pieces end at slice boundaries, so that a miss decodes only the slices it needs; slices
    // smaller than a page are read a page at a time, as a miss decodes whole pages of them anyway.
    const uint32_t unit = s != 0 && s < kCachePageSize ? kCachePageSize : s;
    // Slices of zlib and LZMA files are decoded several at once where a read needs more than
    // one, and ahead of a sequential run of reads.
    // (Only slices of whole pages: a fetch of the cache then begins where a slice begins.)
    const bool batches = (entry->flags & kEntryFiltered) != 0 && s != 0 && s % kCachePageSize == 0 &&
                         (entry->filterType == kFilterZlib || entry->filterType == kFilterLzma);
    if (batches) {
      record.readAhead = record.position != record.runEnd
                             ? 0
                             : std::min(std::max(2 * record.readAhead, want), kMaxDecodeAheadBytes);
    }
    // A read whose every page is cached is copied in one go. Only where pieces begin and end on
    // page boundaries: the pages the pieces would look up are then those of the whole read, so
    // the cache counts the same. Nothing is decoded ahead when every page is there.
    if (mayHit && total == 0 && (unit == 0 || unit % kCachePageSize == 0) &&
        dataCache_->LookupWhole(fsId_, entry->index, record.position, want, out)) {
      weight = ReadStatistics::kHitTimingInterval;
      total = want;
      record.position += want;
    } else if (!timed) {
      // Not served from the cache after all: timed from here, as every read that fetches is.
      timed = true;
      started = platform::MonotonicClockMs();
    }
    while (result && total < want) {
      uint32_t piece = want - total;
      if (unit != 0 && unit - record.position % unit < piece) piece = unit - record.position % unit;
      if (batches && !DecodeAhead(record, *entry, static_cast<uint64_t>(want - total) + record.readAhead)) {
        result = false;
        break;
      }
      uint32_t delivered = 0;
      result = CachedRead(ctx, entry->index, entry->index, entry->contentSize, out + total,
                          record.position, piece, &delivered);
      record.position += delivered;
      total += delivered;
      // Unsliced files are read in one piece.
      if (s == 0) break;
    }
    *bytesRead = total;
    record.runEnd = record.position;
  }
  if (stats_ != nullptr) {
    stats_->Add(stats_->bytesRead, *bytesRead);
    if (timed) stats_->Add(stats_->readClockTicks, (platform::MonotonicClockMs() - started) * weight);
  }
  return result;
}

int32_t VFileSys::SeekFile(uint32_t handle, int32_t offset, uint32_t origin) {
  const Record held = FindRecord(handle);
  if (held == nullptr) return -1;
  platform::ScopedLock hold(held->readLock);
  if (held->closed) {
    SetLastErrorCode(InvalidArgument);
    return -1;
  }
  OpenFileRecord& record = *held;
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
  const Record record = FindRecord(handle);
  if (record == nullptr) return kInvalidFileSize;
  const FileEntry* entry = engine_.GetEntry(record->fileIndex);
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

bool VFileSys::JoinSlices(const std::vector<Buffer>& slices, Buffer* stored) {
  const size_t k = slices.size();
  uint64_t total = 4ull * k;
  for (const Buffer& slice : slices) total += slice.Size();
  if (total > UINT32_MAX) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (!stored->SetBufferSize(static_cast<uint32_t>(total))) return false;
  uint8_t* out = stored->Data();
  uint8_t* body = out + 4ull * k;
  for (size_t i = 0; i < k; ++i) {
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
  ForgetDecoded();
  if ((entry->flags & kEntryFiltered) == 0) {
    return engine_.WriteFile(path, data.Data(), data.Size(), data.Size());
  }
  // Slice by slice, or as zlib's stream is made, into the pack: no second whole buffer.
  std::unique_ptr<ContentWriter> writer = OpenContentWriter(path, data.Size());
  return writer != nullptr && writer->Append(data.Data(), data.Size()) && writer->Finish();
}

bool VFileSys::DeleteFile(const std::u16string& path) {
  ForgetDecoded();
  return engine_.DeleteFile(path);
}

bool VFileSys::SetAside(const std::u16string& path, VFileSysBase::SetAsideFile* aside) {
  ForgetDecoded();
  return engine_.SetAside(path, aside);
}

void VFileSys::ReleaseSetAside(VFileSysBase::SetAsideFile* aside) { engine_.ReleaseSetAside(aside); }

bool VFileSys::DiscardCreated(const std::u16string& path) {
  ForgetDecoded();
  return engine_.DiscardCreated(path);
}

bool VFileSys::RestoreSetAside(VFileSysBase::SetAsideFile* aside) {
  ForgetDecoded();
  return engine_.RestoreSetAside(aside);
}

bool VFileSys::ReadSliceTable(const FileEntry& entry, uint32_t from, uint32_t to, Buffer* table) {
  const uint32_t t = 4 * SliceCount(entry.contentSize, entry.sliceSize);
  const uint32_t count = 4 * (to - from + 1);
  if (!table->SetBufferSize(count)) return false;
  UnitTableFetcherIO fetcher(this);
  const CacheReadContext ctx{&sliceTableCache_, &fetcher, kPackTableSlot};
  uint32_t delivered = 0;
  if (!CachedRead(ctx, entry.index, entry.index, t, table->Data(), 4 * from, count, &delivered) ||
      delivered != count) {
    return false;
  }
  table->SetSize(count);
  return true;
}

bool VFileSys::CacheKeeps(uint64_t bytes) const {
  if (dataCache_ == nullptr || !dataCache_->HasFileSystem(fsId_)) return false;
  const uint64_t limit = dataCache_->ByteLimit();
  return bytes <= limit && (bytes < kCacheLargeDelivery || bytes < limit / 3);
}

void VFileSys::KeepSpare(DecodedStretch& kept, uint32_t fileIndex, uint32_t start) {
  const int previous = kept.current;
  kept.current = 1 - previous;
  kept.bytes[previous].Free();
  kept.valid = true;
  kept.fileIndex = fileIndex;
  kept.start = start;
  kept.failsAfter = false;
}

void VFileSys::Forget(DecodedStretch& kept) {
  kept.stream.reset();
  kept.aesSoundIndex = UINT32_MAX;
  kept.valid = false;
  kept.failsAfter = false;
  kept.bytes[0].Free();
  kept.bytes[1].Free();
}

void VFileSys::DropSpareStreams() {
  // First, so that no stream made before the change is set aside or taken over after it.
  dataGeneration_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<SpareStream> spares;  // freed after the lock is let go
  platform::ScopedLock hold(sparesLock_);
  spares.swap(spareStreams_);
}

void VFileSys::ForgetDecoded() {
  DropSpareStreams();
  // The records are gathered first and each one's lock is taken after the table's is let go,
  // in the order every read takes them.
  std::vector<Record> records;
  {
    TableLock::Shared hold(handlesLock_);
    records.reserve(openCount_);
    for (const Record& record : openFiles_) {
      if (record != nullptr) records.push_back(record);
    }
  }
  for (const Record& record : records) {
    platform::ScopedLock holdRecord(record->readLock);
    Forget(record->kept);
  }
  {
    platform::ScopedLock holdChecks(checksLock_);
    streamChecks_.clear();
  }
  platform::ScopedLock hold(cursorLock_);
  for (SliceCursor& cursor : cursors_) cursor.valid = false;
}

bool VFileSys::FetchFileData(DecodedStretch& kept, uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                             uint32_t* dataStart) {
  const int32_t saved = GetLastErrorCode();
  const FileEntry* entry = engine_.GetEntry(fileIndex);
  SetLastErrorCode(saved);
  // Plain files deliver what is asked for, nothing more; they need nothing kept.
  if (entry == nullptr || (entry->flags & kEntryFiltered) == 0 || entry->storedSize == 0 ||
      start >= entry->contentSize) {
    return InternalReadFile(fileIndex, start, length, out, dataStart);
  }
  const uint64_t end =
      std::min<uint64_t>(static_cast<uint64_t>(start) + (length != 0 ? length : 1), entry->contentSize);
  const bool holdsStart = kept.valid && kept.fileIndex == fileIndex && kept.start <= start &&
                          start < kept.End();
  if (holdsStart && end <= kept.End()) {
    return Deliver(kept.Held(), kept.start, start, end, out, dataStart);
  }

  // What is decoded: the slices after those held (a held stretch ends at a slice boundary, as it
  // ends before the file does), or the slices around the request, or the whole file.
  const uint32_t s = entry->sliceSize;
  const uint32_t decodeFrom = holdsStart ? static_cast<uint32_t>(kept.End()) : start;
  uint64_t stretchStart = 0;
  uint64_t stretchEnd = entry->contentSize;
  if (s != 0) {
    stretchStart = decodeFrom / s * static_cast<uint64_t>(s);
    stretchEnd = std::min<uint64_t>((end - 1) / s * static_cast<uint64_t>(s) + s, entry->contentSize);
  }
  const uint64_t delivery = stretchEnd - std::min<uint64_t>(stretchStart, start);
  const bool cacheKeeps = CacheKeeps(delivery);
  if (!cacheKeeps && s == 0 && StreamsUnsliced(*entry, delivery)) {
    return entry->filterType == kFilterAes ? FetchAesBlocks(kept, *entry, start, length, out, dataStart)
                                           : FetchStreamed(kept, *entry, start, length, out, dataStart);
  }
  if (!cacheKeeps && delivery > kMaxKeptDecodedBytes) {
    return InternalReadFile(fileIndex, start, length, out, dataStart);
  }
  Buffer& spare = kept.bytes[1 - kept.current];
  uint32_t got = 0;

  if (holdsStart) {
    // The held bytes from `start` on, then the slices after them.
    const uint32_t heldEnd = static_cast<uint32_t>(kept.End());
    if (!InternalReadFile(fileIndex, heldEnd, static_cast<uint32_t>(end - heldEnd), out, &got)) {
      return false;
    }
    if (got != heldEnd || out.Size() == 0) {
      SetLastErrorCode(ReadFailed);
      return false;
    }
    const uint32_t prefix = heldEnd - start;
    const uint64_t joined = static_cast<uint64_t>(prefix) + out.Size();
    if (joined > entry->contentSize - start) {
      SetLastErrorCode(ReadFailed);
      return false;
    }
    if (!spare.SetBufferSize(static_cast<uint32_t>(joined))) return false;
    std::memcpy(spare.Data(), kept.Held().Data() + (start - kept.start), prefix);
    std::memcpy(spare.Data() + prefix, out.Data(), out.Size());
    spare.SetSize(static_cast<uint32_t>(joined));
    KeepSpare(kept, fileIndex, start);
    return Deliver(kept.Held(), start, start, cacheKeeps ? kept.End() : end, out, dataStart);
  }

  if (cacheKeeps) {
    // The cache takes the whole stretch, as decoded; only its bytes past the last whole page,
    // which the cache does not store, are kept for the read of that page.
    if (!InternalReadFile(fileIndex, start, length, out, dataStart)) return false;
    const uint64_t deliveredEnd = static_cast<uint64_t>(*dataStart) + out.Size();
    const uint64_t tailStart = std::max<uint64_t>(*dataStart, deliveredEnd / kCachePageSize * kCachePageSize);
    if (deliveredEnd % kCachePageSize != 0 && deliveredEnd < entry->contentSize &&
        out.Size() <= entry->contentSize - *dataStart) {
      const uint32_t tail = static_cast<uint32_t>(deliveredEnd - tailStart);
      if (spare.SetBufferSize(tail)) {
        std::memcpy(spare.Data(), out.Data() + (tailStart - *dataStart), tail);
        spare.SetSize(tail);
        KeepSpare(kept, fileIndex, static_cast<uint32_t>(tailStart));
      }
    }
    return true;
  }

  // The cache keeps (nearly) nothing of it: the decoded stretch is kept and served from here.
  if (!InternalReadFile(fileIndex, start, length, spare, &got)) return false;
  if (got > start || static_cast<uint64_t>(got) + spare.Size() <= start ||
      spare.Size() > entry->contentSize - got) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  KeepSpare(kept, fileIndex, got);
  return Deliver(kept.Held(), kept.start, start, std::min<uint64_t>(end, kept.End()), out,
                 dataStart);
}

bool VFileSys::InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                                uint32_t* dataStart) {
  const FileEntry* entry = engine_.GetEntry(fileIndex);
  if (entry == nullptr) {
    SetLastErrorCode(NotFound);
    return false;
  }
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

  const uint32_t k = SliceCount(entry->contentSize, s);
  if (4ull * k > entry->storedSize) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  const uint32_t first = start / s;
  uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(start) + (length ? length : 1) - 1) / s);
  if (k != 0 && last >= k) last = k - 1;
  if (k == 0 || first > last) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  SliceSpan span;
  if (!LocateSlices(*entry, first, last, &span)) {
    if (t_batch != nullptr) t_batch->ReadFailedAt(first);
    return false;
  }
  const auto tableEntry = [&](uint32_t i) { return span.Entry(i); };
  uint64_t offset = span.firstOffset;
  // Every slice holds s content bytes but the last, which holds the rest; the output holds the
  // content bytes of slices first to last, and no more than their stored bytes can decode to.
  const uint64_t firstByte = static_cast<uint64_t>(first) * s;
  const uint64_t endByte = std::min<uint64_t>((static_cast<uint64_t>(last) + 1) * s, entry->contentSize);
  if (firstByte >= endByte) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  const auto sliceLength = [&](uint32_t i) {
    return static_cast<uint32_t>(std::min<uint64_t>(s, entry->contentSize - static_cast<uint64_t>(i) * s));
  };
  uint64_t room = 0;
  for (uint32_t i = first; i <= last; ++i) {
    room += std::min<uint64_t>(sliceLength(i), MaxDecodedSize(entry->filterType, tableEntry(i)));
  }
  // A single slice is decoded straight into the output; several go through one scratch buffer.
  const bool direct = first == last;
  if (!direct && !out.SetBufferSize(static_cast<uint32_t>(room))) return false;
  uint32_t appended = 0;
  // When several slices fail, the slices before the failing one stay in the output.
  const auto fail = [&] {
    if (!direct) {
      out.SetSize(appended);
      *dataStart = static_cast<uint32_t>(firstByte);
    }
    return false;
  };
  uint32_t i = first;
  const uint32_t threads =
      !direct && endByte - firstByte >= kMinParallelDecodeBytes &&
              (entry->filterType == kFilterZlib || entry->filterType == kFilterLzma)
          ? DecodeThreadCount()
          : 1;
  if (threads > 1) {
    // The slices that can decode (their table entries lie in the stored bytes and promise enough
    // bytes) are read in one go and decoded on the decoding threads; from the first slice that
    // fails on, the serial steps below take over and report it as they report any slice.
    uint32_t count = 0;
    uint64_t storedEnd = offset;
    for (uint32_t j = first; j <= last; ++j, ++count) {
      const uint32_t stored = tableEntry(j);
      if (stored == 0 || storedEnd + stored > entry->storedSize ||
          MaxDecodedSize(entry->filterType, stored) < sliceLength(j)) {
        break;
      }
      storedEnd += stored;
    }
    const uint32_t storedCount = static_cast<uint32_t>(storedEnd - offset);
    if (count != 0 && !scratch.SetBufferSize(storedCount)) return fail();
    uint32_t read = 0;
    const bool readOk = count == 0 || engine_.InternalReadFile(fileIndex, static_cast<uint32_t>(offset),
                                                               scratch.Data(), storedCount, &read);
    const int32_t readCode = GetLastErrorCode();
    std::vector<DecodePiece> pieces;
    uint64_t in = 0;
    for (uint32_t j = 0; j < count && in + tableEntry(first + j) <= read; ++j) {
      pieces.push_back(DecodePiece{scratch.Data() + in, tableEntry(first + j), sliceLength(first + j),
                                   out.Data() + appended + static_cast<uint64_t>(j) * s});
      in += tableEntry(first + j);
    }
    const uint32_t done = DecodePieces(filter, pieces.data(), static_cast<uint32_t>(pieces.size()), threads);
    SetLastErrorCode(readCode);  // what a failed decode left is of no account: it is decoded again
    for (uint32_t j = 0; j < done; ++j) {
      appended += pieces[j].expected;
      offset += pieces[j].size;
    }
    i = first + done;
    // A failed read of stored bytes was logged; it is the read's failure once the slices before it
    // are decoded.
    if (!readOk && done == pieces.size()) {
      if (t_batch != nullptr) t_batch->ReadFailedAt(i);
      return fail();
    }
  }
  Buffer decoded;
  for (; i <= last; ++i) {
    const uint32_t stored = tableEntry(i);
    // A table entry that points outside the stored bytes is damage, not a read to attempt.
    if (stored == 0 || offset + stored > entry->storedSize) {
      SetLastErrorCode(ReadFailed);
      return fail();
    }
    if (!scratch.SetBufferSize(stored)) return fail();
    uint32_t read = 0;
    if (!engine_.InternalReadFile(fileIndex, static_cast<uint32_t>(offset), scratch.Data(), stored,
                                  &read) ||
        read != stored) {
      if (t_batch != nullptr) t_batch->ReadFailedAt(i);
      return fail();
    }
    scratch.SetSize(read);
    const uint32_t expected = sliceLength(i);
    Buffer& target = direct ? out : decoded;
    // A slice that decodes to another length would shift every later byte: damage.
    const bool ok = filter->Decode(scratch, target, expected);
    if (!ok || target.Size() != expected) {
      if (ok) SetLastErrorCode(ReadFailed);
      if (t_batch == nullptr) {
        LogError(u"VFileSys::InternalReadFile() 解压分片文件失败，分片索引:%u，srcSize:%u，destSize:%u", i,
                 stored, s);
      }
      return fail();
    }
    if (!direct) {
      if (expected > out.Capacity() - appended) {
        SetLastErrorCode(ReadFailed);
        return fail();
      }
      std::memcpy(out.Data() + appended, decoded.Data(), expected);
    }
    appended += expected;
    offset += stored;
  }
  out.SetSize(appended);
  *dataStart = static_cast<uint32_t>(firstByte);
  MoveCursor(fileIndex, last + 1, offset);
  return true;
}

uint32_t VFileSys::SliceSpan::Entry(uint32_t i) const { return LoadU32(table.Data() + 4ull * (i - base)); }

bool VFileSys::LocateSlices(const FileEntry& entry, uint32_t first, uint32_t last, SliceSpan* span) {
  // The table is read from the slice after the last one decoded, whose stored offset is known,
  // when the read goes on from there; else from its start.
  span->base = 0;
  span->firstOffset = 4ull * SliceCount(entry.contentSize, entry.sliceSize);
  {
    platform::ScopedLock hold(cursorLock_);
    const SliceCursor& slot = cursors_[entry.index % kCursorSlots];
    if (slot.valid && slot.fileIndex == entry.index && slot.slice <= first) {
      span->base = slot.slice;
      span->firstOffset = slot.storedOffset;
    }
  }
  if (!ReadSliceTable(entry, span->base, last, &span->table)) return false;
  for (uint32_t i = span->base; i < first; ++i) span->firstOffset += span->Entry(i);
  return true;
}

void VFileSys::MoveCursor(uint32_t fileIndex, uint32_t nextSlice, uint64_t offset) {
  platform::ScopedLock hold(cursorLock_);
  cursors_[fileIndex % kCursorSlots] = SliceCursor{true, fileIndex, nextSlice, offset};
}

bool VFileSys::DecodeAhead(OpenFileRecord& record, const FileEntry& entry, uint64_t wanted) {
  const uint32_t position = record.position;
  DecodedStretch& kept = record.kept;
  if (kept.valid && kept.fileIndex == entry.index && kept.start <= position && position < kept.End()) {
    return true;
  }
  const auto cached = [&](uint64_t offset) {
    return dataCache_ != nullptr &&
           dataCache_->IsPageCached(fsId_, entry.index, static_cast<uint32_t>(offset / kCachePageSize));
  };
  if (cached(position)) return true;
  const uint32_t s = entry.sliceSize;
  const uint32_t first = position / s;
  if (kept.valid && kept.fileIndex == entry.index && kept.failsAfter && kept.End() % s == 0 &&
      kept.End() / s == first) {
    kept.failsAfter = false;
    SetLastErrorCode(kept.failCode);
    return false;
  }
  const uint32_t k = SliceCount(entry.contentSize, s);
  if (4ull * k > entry.storedSize || first >= k) return true;  // the serial read reports it
  IRWFilter* filter = filterMgr_.GetFilter(entry.filterType);
  if (filter == nullptr) return true;

  // A read that wants bytes of one slice only (a random read) decodes that slice itself.
  const uint64_t end = std::min<uint64_t>(position + wanted, entry.contentSize);
  if ((end - 1) / s == first) return true;
  // The batch: from the slice at the position to the wanted end, at most kMaxDecodeAheadBytes
  // (or one slice per thread, within kMaxDecodeBatchBytes), and none that is cached already.
  const uint32_t threads = DecodeThreadCount();
  const uint32_t maxSlices =
      std::min(std::max(kMaxDecodeAheadBytes / s, threads), std::max(kMaxDecodeBatchBytes / s, 1u));
  uint32_t last = static_cast<uint32_t>(std::min<uint64_t>((end - 1) / s, static_cast<uint64_t>(first) + maxSlices - 1));
  for (uint32_t i = first + 1; i <= last; ++i) {
    if (cached(static_cast<uint64_t>(i) * s)) {
      last = i - 1;
      break;
    }
  }
  // A batch that the decoding threads could not share is decoded by the read itself, as fast.
  if (threads <= 1 || last == first ||
      (static_cast<uint64_t>(last) + 1 - first) * s < kMinParallelDecodeBytes) {
    return true;
  }

  const int32_t saved = GetLastErrorCode();
  Buffer& spare = kept.bytes[1 - kept.current];
  const uint64_t batchStart = static_cast<uint64_t>(first) * s;
  const uint64_t batchEnd = std::min<uint64_t>((static_cast<uint64_t>(last) + 1) * s, entry.contentSize);
  spare.SetSize(0);
  uint32_t got = UINT32_MAX;  // stays so when the fetch fails before it places anything
  BatchScope batch;
  const bool ok = InternalReadFile(entry.index, static_cast<uint32_t>(batchStart),
                                   static_cast<uint32_t>(batchEnd - batchStart), spare, &got);
  const int32_t code = GetLastErrorCode();
  // What a failed batch decoded before the slice that failed is kept.
  const uint64_t decoded = got == batchStart ? spare.Size() : 0;
  if (!ok) {
    if (decoded == 0 || decoded % s != 0 || decoded >= batchEnd - batchStart) {
      // Nothing decoded: a failed read fails here, as it failed for this slice; anything else is
      // left to the read's own fetch of the slice.
      SetLastErrorCode(saved);
      if (!batch.readFailed || batch.readFailedSlice != first) return true;
      SetLastErrorCode(code);
      return false;
    }
  } else if (got != batchStart || decoded != batchEnd - batchStart) {
    SetLastErrorCode(saved);
    return true;
  }
  KeepSpare(kept, entry.index, static_cast<uint32_t>(batchStart));
  kept.failsAfter = !ok && batch.readFailed && batch.readFailedSlice == first + decoded / s;
  kept.failCode = code;
  SetLastErrorCode(saved);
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

bool VFileSys::FileIndexOfHandle(uint32_t handle, uint32_t* fileIndex) {
  TableLock::Shared hold(handlesLock_);
  const Record* found = Slot(handle);
  if (found == nullptr) return false;
  *fileIndex = (*found)->fileIndex;
  return true;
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
  ForgetDecoded();
  return engine_.WriteFile(path, stored.Data(), stored.Size(), contentSize);
}

IRWFilter* VFileSys::EncodingFilter(uint8_t filterType) { return filterMgr_.GetFilter(filterType); }

namespace {

// An unsliced AES file is re-encrypted in runs of this many stored bytes (a multiple of 16).
constexpr uint32_t kReencryptRun = 1u << 20;
std::atomic<uint32_t> reencryptRun{kReencryptRun};

}  // namespace

// Each 16-byte block is decrypted with `oldKey` and encrypted again, the padding after the
// content zeroed as an encryption of the content fills it.
bool VFileSys::ReencryptUnsliced(const FileEntry& entry, AESFilter* oldKey, AESFilter* newKey,
                                 VFileSysBase::ReplacedData* old) {
  const uint32_t index = entry.index;
  const uint32_t m = entry.storedSize;
  const uint32_t n = entry.contentSize;
  uint8_t padding = 0;
  int32_t shapeCode = 0;
  if (!CheckAesShape(entry, &padding, &shapeCode)) {
    if (shapeCode != 0) SetLastErrorCode(shapeCode);
    return false;
  }
  uint32_t read = 0;
  const uint32_t runSize = reencryptRun.load(std::memory_order_relaxed);
  Buffer run;
  if (!run.SetBufferSize(std::min(m - 1, runSize))) return false;
  if (!engine_.BeginReplaceFileData(engine_.PathOf(entry), old)) return false;
  for (uint32_t at = 0; at < m - 1;) {
    const uint32_t count = std::min(m - 1 - at, runSize);
    uint8_t* bytes = run.Data();
    // The engine delivers all `count` bytes or fails.
    if (!engine_.InternalReadFile(index, at, bytes, count, &read) || !oldKey->DecryptBlocks(bytes, bytes, count)) {
      engine_.AbortFileData();
      return false;
    }
    if (at + count > n) std::memset(bytes + (n - at), 0, at + count - n);
    if (!newKey->EncryptBlocks(bytes, bytes, count)) {
      engine_.AbortFileData();
      return false;
    }
    if (!engine_.AppendFileData(bytes, count)) return false;  // the failed append ended the write
    at += count;
  }
  return engine_.AppendFileData(&padding, 1) && engine_.FinishFileData(n);
}

void VFileSys::SetReencryptRunForTesting(uint32_t bytes) {
  reencryptRun.store(bytes == 0 ? kReencryptRun : std::max<uint32_t>(16, bytes / 16 * 16), std::memory_order_relaxed);
}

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
    if (entry == nullptr || entry->filterType != kFilterAes || entry->storedSize == 0) continue;
    if (entry->sliceSize != 0) {
      Replaced r{engine_.PathOf(*entry), {}};
      ok = ReencryptSliced(index, newKey, &r.old);
      if (ok) done.push_back(std::move(r));
      continue;
    }
    IRWFilter* oldKey = filterMgr_.GetFilter(kFilterAes);
    Replaced r{engine_.PathOf(*entry), {}};
    ok = oldKey != nullptr &&
         ReencryptUnsliced(*entry, static_cast<AESFilter*>(oldKey), static_cast<AESFilter*>(newKey), &r.old);
    if (ok) done.push_back(std::move(r));
  }
  // The slice tables of the old stored bytes, and where their slices lie, are stale either way.
  sliceTableCache_.RemoveFileSystem(kPackTableSlot);
  ForgetDecoded();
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
