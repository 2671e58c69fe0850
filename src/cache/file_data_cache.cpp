#include "cache/file_data_cache.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "foundation/error.h"

namespace kaz {

namespace {

// Rounds up, so it serves both as a page count and as the index of the first page starting at or
// after `bytes`.
uint32_t PagesFor(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kCachePageSize - 1) / kCachePageSize);
}

// Stamps wrap around; `a` is older than `b` when it lies less than half the range behind it.
bool Older(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

FileDataCache::FileDataCache(uint32_t byteLimit, uint32_t slotCount)
    : slots_(new (std::nothrow) std::atomic<FileSystemTable*>[slotCount]()),
      shards_(new (std::nothrow) Shard[kShardCount]),
      byteLimit_(byteLimit),
      clock_(new (std::nothrow) Clock) {
  // Without its arrays the cache has no slots: nothing is stored and every read is fetched.
  slotCount_ = slots_ != nullptr && shards_ != nullptr && clock_ != nullptr ? slotCount : 0;
}

FileDataCache::~FileDataCache() { Clear(); }

void FileDataCache::Unlink(Shard& shard, CachePage* page) {
  if (page->newer != nullptr) {
    page->newer->older = page->older;
  } else {
    shard.head = page->older;
  }
  if (page->older != nullptr) {
    page->older->newer = page->newer;
  } else {
    shard.tail = page->newer;
  }
  page->older = nullptr;
  page->newer = nullptr;
}

void FileDataCache::PushHead(Shard& shard, CachePage* page) {
  page->newer = nullptr;
  page->older = shard.head;
  if (shard.head != nullptr) {
    shard.head->newer = page;
  } else {
    shard.tail = page;
  }
  shard.head = page;
}

void FileDataCache::Publish(Shard& shard) {
  if (shard.tail != nullptr) shard.oldest.store(shard.tail->placed, std::memory_order_relaxed);
}

void FileDataCache::RefreshTail(Shard& shard) {
  // A page moved to the head has placed == used, so each page moves at most once here.
  while (shard.tail != nullptr) {
    CachePage* page = shard.tail;
    const uint32_t used = page->table->used[page->number].load(std::memory_order_relaxed);
    if (used == page->placed) break;
    page->placed = used;
    if (page == shard.head) break;
    Unlink(shard, page);
    PushHead(shard, page);
  }
}

void FileDataCache::Lookup(uint32_t fsId, uint32_t fileIndex, uint32_t offset, uint32_t count,
                           uint8_t* dest, uint32_t* hits, uint32_t* hitCount) {
  *hitCount = 0;
  if (count == 0 || fsId >= slotCount_ ||
      slots_[fsId].load(std::memory_order_acquire) == nullptr) {
    return;
  }
  Shard& shard = ShardOf(fsId, fileIndex);
  platform::ScopedSharedLock hold(shard.lock);
  const FileSystemTable* table = slots_[fsId].load(std::memory_order_acquire);
  if (table == nullptr) return;
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  const uint32_t firstPage = offset / kCachePageSize;
  const uint32_t pageEnd = PagesFor(end);
  const PageTable* pages = fileIndex < table->length ? table->File(fileIndex) : nullptr;
  uint32_t found = 0;
  if (pages != nullptr) {
    const uint32_t now = clock_->now.load(std::memory_order_relaxed);
    const uint32_t lastPage = pageEnd < pages->length ? pageEnd : pages->length;
    for (uint32_t p = firstPage; p < lastPage; ++p) {
      CachePage* page = pages->pages[p];
      if (page == nullptr) continue;
      const uint64_t pageStart = static_cast<uint64_t>(p) * kCachePageSize;
      const uint64_t from = pageStart > offset ? pageStart : offset;
      const uint64_t to = pageStart + kCachePageSize < end ? pageStart + kCachePageSize : end;
      std::memcpy(dest + (from - offset), page->data + (from - pageStart),
                  static_cast<size_t>(to - from));
      hits[found++] = p;
      // Written only when it changes, so that repeated hits leave the stamps' line clean.
      if (pages->used[p].load(std::memory_order_relaxed) != now) {
        pages->used[p].store(now, std::memory_order_relaxed);
      }
    }
  }
  *hitCount = found;
  if (found != 0) shard.hitPages.fetch_add(found, std::memory_order_relaxed);
  shard.lookupPages.fetch_add(pageEnd - firstPage, std::memory_order_relaxed);
}

bool FileDataCache::LookupWhole(uint32_t fsId, uint32_t fileIndex, uint32_t offset,
                                uint32_t count, uint8_t* dest) {
  if (count == 0 || fsId >= slotCount_ ||
      slots_[fsId].load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  Shard& shard = ShardOf(fsId, fileIndex);
  platform::ScopedSharedLock hold(shard.lock);
  const FileSystemTable* table = slots_[fsId].load(std::memory_order_acquire);
  if (table == nullptr || fileIndex >= table->length) return false;
  const PageTable* pages = table->File(fileIndex);
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  const uint32_t firstPage = offset / kCachePageSize;
  const uint32_t pageEnd = PagesFor(end);
  if (pages == nullptr || pageEnd > pages->length) return false;
  for (uint32_t p = firstPage; p < pageEnd; ++p) {
    if (pages->pages[p] == nullptr) return false;
  }
  // Neighbouring pages of one block (made together) have their bytes one after another and are
  // copied in one go. A block's pages are one array, so a run is found from the table and its
  // first page alone.
  uint64_t pos = offset;
  for (uint32_t p = firstPage; p < pageEnd;) {
    const CachePage* first = pages->pages[p];
    const CachePage* blockEnd = first->block->pages + first->block->count;
    const uint8_t* from = first->data + (pos - static_cast<uint64_t>(p) * kCachePageSize);
    uint32_t next = p + 1;
    while (next < pageEnd && pages->pages[next] == pages->pages[next - 1] + 1 &&
           pages->pages[next] < blockEnd) {
      ++next;
    }
    const uint64_t runEnd = static_cast<uint64_t>(next) * kCachePageSize;
    const uint64_t to = runEnd < end ? runEnd : end;
    std::memcpy(dest + (pos - offset), from, static_cast<size_t>(to - pos));
    pos = to;
    p = next;
  }
  const uint32_t now = clock_->now.load(std::memory_order_relaxed);
  for (uint32_t p = firstPage; p < pageEnd; ++p) {
    // Written only when it changes, so that repeated hits leave the stamps' line clean.
    if (pages->used[p].load(std::memory_order_relaxed) != now) {
      pages->used[p].store(now, std::memory_order_relaxed);
    }
  }
  const uint32_t touched = pageEnd - firstPage;
  shard.hitPages.fetch_add(touched, std::memory_order_relaxed);
  shard.lookupPages.fetch_add(touched, std::memory_order_relaxed);
  return true;
}

uint32_t FileDataCache::TakeOldest(CachePage** out, uint32_t want, Shard* own) {
  uint32_t got = 0;
  // A shard's published stamp is that of its tail when it was placed; the tail may have been
  // used since. A shard found younger than the next one once refreshed is passed over, a few
  // times at most, so that reads going on cannot keep this from ending.
  uint32_t passes = 0;
  while (got < want) {
    // The shard whose tail is oldest, and the next oldest tail of the others: pages are taken
    // from the chosen shard while its tail is not younger than that one.
    Shard* best = nullptr;
    uint32_t bestStamp = 0;
    bool haveSecond = false;
    uint32_t secondStamp = 0;
    for (uint32_t s = 0; s < kShardCount; ++s) {
      Shard& shard = shards_[s];
      if (shard.pageCount.load(std::memory_order_relaxed) == 0) continue;
      const uint32_t stamp = shard.oldest.load(std::memory_order_relaxed);
      if (best == nullptr || Older(stamp, bestStamp)) {
        if (best != nullptr) {
          haveSecond = true;
          secondStamp = bestStamp;
        }
        best = &shard;
        bestStamp = stamp;
      } else if (!haveSecond || Older(stamp, secondStamp)) {
        haveSecond = true;
        secondStamp = stamp;
      }
    }
    if (best == nullptr) break;
    // The caller's own shard (whose lock it takes next anyway) serves the whole request when its
    // tail lies in the older half of the ages held: threads that fill the cache together then
    // do not all queue on the one shard that holds the very oldest page.
    if (own != nullptr && own != best && own->pageCount.load(std::memory_order_relaxed) != 0) {
      const uint32_t now = clock_->now.load(std::memory_order_relaxed);
      const uint32_t bound = bestStamp + (now - bestStamp) / 2;
      if (!Older(bound, own->oldest.load(std::memory_order_relaxed))) {
        best = own;
        haveSecond = false;
      }
    }
    platform::ScopedExclusiveLock hold(best->lock);
    uint32_t taken = 0;
    while (got < want) {
      RefreshTail(*best);
      CachePage* page = best->tail;
      if (page == nullptr || (haveSecond && Older(secondStamp, page->placed) &&
                              (taken != 0 || passes++ < 4))) {
        break;
      }
      Unlink(*best, page);
      page->table->pages[page->number] = nullptr;
      page->table = nullptr;
      out[got++] = page;
      ++taken;
    }
    best->pageCount.fetch_sub(taken, std::memory_order_relaxed);
    Publish(*best);
  }
  return got;
}

uint32_t FileDataCache::AcquirePages(CachePage** out, uint32_t want, Shard* own) {
  // The pages below the limit are counted in one step: pages are made while the bytes held are
  // below it.
  uint32_t reserved = 0;
  uint32_t used = usedBytes_.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t limit = byteLimit_.load(std::memory_order_relaxed);
    if (used >= limit) break;
    uint32_t room = PagesFor(limit - used);
    const uint32_t representable = (UINT32_MAX - used) / kCachePageSize;
    if (room > representable) room = representable;
    reserved = room < want ? room : want;
    if (usedBytes_.compare_exchange_weak(used, used + reserved * kCachePageSize,
                                         std::memory_order_relaxed)) {
      break;
    }
    reserved = 0;
  }
  uint32_t got = reserved != 0 ? MakePages(out, reserved) : 0;
  if (got < reserved) {
    usedBytes_.fetch_sub((reserved - got) * kCachePageSize, std::memory_order_relaxed);
  }
  // Full (or out of memory): take over the least recently used pages from whoever holds them.
  if (got < want) got += TakeOldest(out + got, want - got, own);
  return got;
}

uint32_t FileDataCache::MakePages(CachePage** out, uint32_t count) {
  uint32_t got = 0;
  {
    platform::ScopedLock hold(slotsLock_);
    while (got < count && freeSlots_ != nullptr) {
      CachePage* page = freeSlots_;
      freeSlots_ = page->older;
      if (freeSlots_ != nullptr) freeSlots_->newer = nullptr;
      page->older = nullptr;
      ++page->block->live;
      out[got++] = page;
    }
  }
  while (got < count) {
    const uint32_t n = count - got < kBlockPages ? count - got : kBlockPages;
    PageBlock* block = new (std::nothrow) PageBlock;
    CachePage* pages = block != nullptr ? new (std::nothrow) CachePage[n] : nullptr;
    uint8_t* bodies =
        pages != nullptr ? new (std::nothrow) uint8_t[static_cast<size_t>(n) * kCachePageSize]
                         : nullptr;
    if (bodies == nullptr) {
      delete[] pages;
      delete block;
      break;
    }
    block->bodies = bodies;
    block->pages = pages;
    block->count = n;
    block->live = n;
    for (uint32_t i = 0; i < n; ++i) {
      CachePage& page = pages[i];
      page.data = bodies + static_cast<size_t>(i) * kCachePageSize;
      page.block = block;
      page.older = nullptr;
      page.newer = nullptr;
      page.table = nullptr;
      page.number = 0;
      page.placed = 0;
      out[got++] = &page;
    }
  }
  return got;
}

void FileDataCache::FreePages(CachePage* const* pages, uint32_t count) {
  if (count == 0) return;
  platform::ScopedLock hold(slotsLock_);
  for (uint32_t i = 0; i < count; ++i) {
    CachePage* page = pages[i];
    PageBlock* block = page->block;
    page->table = nullptr;
    if (--block->live != 0) {
      page->newer = nullptr;
      page->older = freeSlots_;
      if (freeSlots_ != nullptr) freeSlots_->newer = page;
      freeSlots_ = page;
      continue;
    }
    // Every other page of the block is a free slot: they leave the list with the block.
    for (uint32_t j = 0; j < block->count; ++j) {
      CachePage* slot = &block->pages[j];
      if (slot == page) continue;
      if (slot->newer != nullptr) {
        slot->newer->older = slot->older;
      } else {
        freeSlots_ = slot->older;
      }
      if (slot->older != nullptr) slot->older->newer = slot->newer;
    }
    delete[] block->bodies;
    delete[] block->pages;
    delete block;
  }
}

void FileDataCache::ReleasePages(CachePage** pages, uint32_t count) {
  FreePages(pages, count);
  if (count != 0) usedBytes_.fetch_sub(count * kCachePageSize, std::memory_order_relaxed);
}

void FileDataCache::Insert(uint32_t fsId, uint32_t fileIndex, uint32_t fileSize,
                           uint32_t dataStart, const uint8_t* data, uint32_t length) {
  const uint32_t limit = byteLimit_.load(std::memory_order_relaxed);
  if (limit == 0 || length == 0 || dataStart >= fileSize || fsId >= slotCount_ ||
      slots_[fsId].load(std::memory_order_acquire) == nullptr) {
    return;
  }
  // Only pages the data covers whole are stored (the last page of the file counts as whole when
  // the data reaches the file's end), so a page never holds bytes that were not delivered.
  const uint64_t dataEnd = static_cast<uint64_t>(dataStart) + length;
  const uint32_t firstPage = PagesFor(dataStart);
  const uint32_t pageEnd = dataEnd >= fileSize ? PagesFor(fileSize)
                                               : static_cast<uint32_t>(dataEnd / kCachePageSize);
  if (firstPage >= pageEnd) return;
  // At most the pages the limit allows, the last ones first.
  const uint32_t capacity = PagesFor(limit);
  const uint32_t room = pageEnd - firstPage < capacity ? pageEnd - firstPage : capacity;
  constexpr uint32_t kInline = 64;
  Planned inlinePlan[kInline];
  CachePage* inlinePages[kInline];
  std::unique_ptr<Planned[]> heapPlan;
  std::unique_ptr<CachePage*[]> heapPages;
  Planned* plan = inlinePlan;
  CachePage** spare = inlinePages;
  if (room > kInline) {
    heapPlan.reset(new (std::nothrow) Planned[room]);
    heapPages.reset(new (std::nothrow) CachePage*[room]);
    if (heapPlan == nullptr || heapPages == nullptr) return;
    plan = heapPlan.get();
    spare = heapPages.get();
  }

  Shard& shard = ShardOf(fsId, fileIndex);
  uint32_t planned = 0;
  uint32_t generation = 0;
  uint32_t cells = 0;
  bool needTable = false;
  {
    // Which pages are missing; those held are marked as used.
    platform::ScopedSharedLock hold(shard.lock);
    const FileSystemTable* table = slots_[fsId].load(std::memory_order_acquire);
    if (table == nullptr || fileIndex >= table->length) return;
    generation = table->generation;
    const PageTable* pages = table->File(fileIndex);
    cells = pages != nullptr ? pages->length : PagesFor(fileSize);
    needTable = pages == nullptr;
    const uint32_t now = clock_->now.load(std::memory_order_relaxed);
    const uint32_t last = pageEnd < cells ? pageEnd : cells;
    for (uint32_t n = last; n > firstPage && planned < room; --n) {
      if (pages == nullptr || pages->pages[n - 1] == nullptr) {
        plan[planned++].pageNumber = n - 1;
      } else if (pages->used[n - 1].load(std::memory_order_relaxed) != now) {
        pages->used[n - 1].store(now, std::memory_order_relaxed);
      }
    }
  }
  if (planned == 0) return;

  // Pages and bytes made ready without a lock; the plan's first entries are the file's last pages.
  const uint32_t got = AcquirePages(spare, planned, &shard);
  if (got == 0) return;
  // A file's later pages at the higher addresses (the plan lists them first), so that a read of
  // several pages walks memory forward, as the processor's prefetching expects, and pages made
  // together lie in the order of the file.
  std::sort(spare, spare + got, [](const CachePage* a, const CachePage* b) {
    return std::greater<const uint8_t*>()(a->data, b->data);
  });
  for (uint32_t i = 0; i < got; ++i) {
    plan[i].page = spare[i];
    const uint64_t pos = static_cast<uint64_t>(plan[i].pageNumber) * kCachePageSize;
    const uint64_t pieceEnd = pos + kCachePageSize < fileSize ? pos + kCachePageSize : fileSize;
    std::memcpy(plan[i].page->data, data + (pos - dataStart), static_cast<size_t>(pieceEnd - pos));
  }
  // A file's first stored pages need its page table, made here and put in place below unless
  // another insertion did so first.
  PageTable* fresh = nullptr;
  if (needTable) {
    fresh = new (std::nothrow) PageTable;
    CachePage** freshCells = fresh != nullptr ? new (std::nothrow) CachePage*[cells]() : nullptr;
    std::atomic<uint32_t>* freshUsed =
        freshCells != nullptr ? new (std::nothrow) std::atomic<uint32_t>[cells]() : nullptr;
    if (freshUsed == nullptr) {
      delete[] freshCells;
      delete fresh;
      fresh = nullptr;
    } else {
      fresh->pages = freshCells;
      fresh->used = freshUsed;
      fresh->length = cells;
    }
  }

  uint32_t spares = 0;
  {
    platform::ScopedExclusiveLock hold(shard.lock);
    const FileSystemTable* table = slots_[fsId].load(std::memory_order_acquire);
    PageTable* pages = nullptr;
    if (table != nullptr && table->generation == generation) {
      pages = table->File(fileIndex);
      if (pages == nullptr && fresh != nullptr &&
          table->SetFile(fileIndex, fresh)) {
        pages = fresh;
        fresh = nullptr;
      }
    }
    const uint32_t stamp = clock_->now.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t placed = 0;
    // In increasing page order, so that the file's later pages are the more recent.
    for (uint32_t i = got; i-- > 0;) {
      CachePage* page = plan[i].page;
      const uint32_t n = plan[i].pageNumber;
      if (pages == nullptr || n >= pages->length || pages->pages[n] != nullptr) {
        spare[spares++] = page;  // another read stored the page meanwhile, or the table went
        continue;
      }
      page->table = pages;
      page->number = n;
      page->placed = stamp;
      pages->used[n].store(stamp, std::memory_order_relaxed);
      PushHead(shard, page);
      pages->pages[n] = page;
      ++placed;
    }
    shard.pageCount.fetch_add(placed, std::memory_order_relaxed);
    Publish(shard);
  }
  ReleasePages(spare, spares);
  if (fresh != nullptr) {
    delete[] fresh->used;
    delete[] fresh->pages;
    delete fresh;
  }
  // The limit may have been lowered while the pages were being filled.
  if (usedBytes_.load(std::memory_order_relaxed) > byteLimit_.load(std::memory_order_relaxed)) {
    Trim();
  }
}

void FileDataCache::SetLimit(uint32_t byteLimit) {
  const uint32_t before = byteLimit_.exchange(byteLimit, std::memory_order_relaxed);
  if (byteLimit < before) Trim();
}

void FileDataCache::Trim() {
  constexpr uint32_t kBatch = 64;
  CachePage* taken[kBatch];
  for (;;) {
    const uint32_t used = usedBytes_.load(std::memory_order_relaxed);
    const uint32_t limit = byteLimit_.load(std::memory_order_relaxed);
    if (used <= limit) return;
    uint32_t over = PagesFor(used - limit);
    if (over > kBatch) over = kBatch;
    const uint32_t got = TakeOldest(taken, over, nullptr);
    if (got == 0) return;
    ReleasePages(taken, got);
  }
}

bool FileDataCache::FileSystemTable::SetFile(uint32_t fileIndex, PageTable* pages) const {
  std::atomic<PageTable**>& slot = chunks[fileIndex / kFilesPerChunk];
  PageTable** chunk = slot.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    PageTable** made = new (std::nothrow) PageTable*[kFilesPerChunk]();
    if (made == nullptr) return false;
    // Files of other shards may make the same chunk meanwhile: the first one put in place wins.
    if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      chunk = made;
    } else {
      delete[] made;
    }
  }
  chunk[fileIndex % kFilesPerChunk] = pages;
  return true;
}

void FileDataCache::AddFileSystem(uint32_t fsId, uint32_t fileCount) {
  if (fileCount == 0 || fsId >= slotCount_) return;
  platform::ScopedLock hold(tablesLock_);
  // A second table for the same ID would orphan the pages of the first.
  RemoveFileSystemLocked(fsId);
  FileSystemTable* table = new (std::nothrow) FileSystemTable;
  const uint32_t chunkCount = (fileCount - 1) / kFilesPerChunk + 1;
  std::atomic<PageTable**>* chunks =
      table != nullptr ? new (std::nothrow) std::atomic<PageTable**>[chunkCount] : nullptr;
  if (chunks == nullptr) {
    delete table;
    return;
  }
  for (uint32_t c = 0; c < chunkCount; ++c) chunks[c].store(nullptr, std::memory_order_relaxed);
  table->chunks = chunks;
  table->length = fileCount;
  table->generation = nextGeneration_++;
  slots_[fsId].store(table, std::memory_order_release);
}

void FileDataCache::RemoveFileSystem(uint32_t fsId) {
  if (fsId >= slotCount_) return;
  platform::ScopedLock hold(tablesLock_);
  RemoveFileSystemLocked(fsId);
}

void FileDataCache::RemoveFileSystemLocked(uint32_t fsId) {
  FileSystemTable* table = slots_[fsId].exchange(nullptr, std::memory_order_acq_rel);
  if (table == nullptr) return;
  // Each shard's lock is taken once: a lookup or insertion that still saw the table holds one,
  // and none can see it after.
  for (uint32_t s = 0; s < kShardCount; ++s) {
    Shard& shard = shards_[s];
    uint32_t freed = 0;
    constexpr uint32_t kBatch = 64;
    CachePage* batch[kBatch];
    uint32_t batched = 0;
    {
      platform::ScopedExclusiveLock hold(shard.lock);
      // The files of shard s: those with (f + fsId * 17) % kShardCount == s.
      for (uint32_t f = (s - fsId * 17u) & (kShardCount - 1); f < table->length; f += kShardCount) {
        PageTable* pages = table->File(f);
        if (pages == nullptr) continue;
        for (uint32_t p = 0; p < pages->length; ++p) {
          CachePage* page = pages->pages[p];
          if (page == nullptr) continue;
          Unlink(shard, page);
          batch[batched++] = page;
          if (batched == kBatch) {
            FreePages(batch, batched);
            batched = 0;
          }
          ++freed;
        }
        delete[] pages->used;
        delete[] pages->pages;
        delete pages;
      }
      FreePages(batch, batched);
      shard.pageCount.fetch_sub(freed, std::memory_order_relaxed);
      Publish(shard);
    }
    if (freed != 0) usedBytes_.fetch_sub(freed * kCachePageSize, std::memory_order_relaxed);
  }
  for (uint32_t c = 0; c * kFilesPerChunk < table->length; ++c) {
    delete[] table->chunks[c].load(std::memory_order_relaxed);
  }
  delete[] table->chunks;
  delete table;
}

void FileDataCache::Clear() {
  platform::ScopedLock hold(tablesLock_);
  for (uint32_t s = 0; s < slotCount_; ++s) RemoveFileSystemLocked(s);
  for (uint32_t s = 0; s < (shards_ != nullptr ? kShardCount : 0); ++s) {
    shards_[s].lookupPages.store(0, std::memory_order_relaxed);
    shards_[s].hitPages.store(0, std::memory_order_relaxed);
  }
}

uint32_t FileDataCache::LookupPages() const {
  uint32_t sum = 0;
  for (uint32_t s = 0; s < (shards_ != nullptr ? kShardCount : 0); ++s) {
    sum += shards_[s].lookupPages.load(std::memory_order_relaxed);
  }
  return sum;
}

uint32_t FileDataCache::HitPages() const {
  uint32_t sum = 0;
  for (uint32_t s = 0; s < (shards_ != nullptr ? kShardCount : 0); ++s) {
    sum += shards_[s].hitPages.load(std::memory_order_relaxed);
  }
  return sum;
}

double FileDataCache::HitRatio() const {
  const uint32_t lookups = LookupPages();
  return lookups == 0 ? 0.0 : static_cast<double>(HitPages()) / lookups;
}

bool FileDataCache::HasFileSystem(uint32_t fsId) const {
  return fsId < slotCount_ && slots_[fsId].load(std::memory_order_relaxed) != nullptr;
}

bool FileDataCache::IsPageCached(uint32_t fsId, uint32_t fileIndex, uint32_t page) const {
  if (fsId >= slotCount_) return false;
  const Shard& shard = ShardOf(fsId, fileIndex);
  platform::ScopedSharedLock hold(shard.lock);
  const FileSystemTable* table = slots_[fsId].load(std::memory_order_acquire);
  if (table == nullptr || fileIndex >= table->length) return false;
  const PageTable* pages = table->File(fileIndex);
  return pages != nullptr && page < pages->length && pages->pages[page] != nullptr;
}

// Reads a range through the cache. Cached pages are copied out first, then the loop walks the
// range, stepping over hits and fetching each gap. For pages 0 to 3 with only page 2 held, it
// fetches 0 and 1 together, skips 2 and fetches 3. A null cache makes the whole range one gap.
bool CachedRead(const CacheReadContext& ctx, uint32_t unitIndex, uint32_t fileIndex,
                uint32_t fileSize, void* dest, uint32_t offset, uint32_t count,
                uint32_t* delivered) {
  // Trims the range to the file: 20 bytes at offset 90 of a 100-byte file become 10, and a start
  // at or past the end is a successful read of 0 bytes.
  if (offset >= fileSize) {
    count = 0;
  } else if (count > fileSize - offset) {
    count = fileSize - offset;
  }
  // Most reads touch few pages; their hit list lives on the stack.
  constexpr uint32_t kInlineHits = 64;
  uint32_t inlineHits[kInlineHits];
  Buffer hitBuffer;
  uint32_t* hits = inlineHits;
  // The extra one covers an unaligned start: one page plus two bytes, beginning on a page's last
  // byte, touches three pages.
  const uint32_t hitRoom = count / kCachePageSize + (count % kCachePageSize != 0 ? 1 : 0) + 1;
  if (hitRoom > kInlineHits) {
    if (!hitBuffer.SetBufferSize(hitRoom * static_cast<uint32_t>(sizeof(uint32_t)))) {
      return false;
    }
    hits = reinterpret_cast<uint32_t*>(hitBuffer.Data());
  }
  *delivered = 0;
  if (count == 0) {
    return true;
  }

  uint8_t* out = static_cast<uint8_t*>(dest);
  uint32_t hitCount = 0;
  if (ctx.cache != nullptr) {
    // All hits are copied before the first fetch, so an Insert in the loop below may evict those
    // pages without harm.
    ctx.cache->Lookup(ctx.fsId, fileIndex, offset, count, out, hits, &hitCount);
  }

  const uint64_t end = static_cast<uint64_t>(offset) + count;
  uint64_t cur = offset;
  uint32_t i = 0;
  bool ok = true;
  Buffer fetched;
  while (cur < end) {
    const uint32_t p = static_cast<uint32_t>(cur / kCachePageSize);
    // A fetch may deliver more than its gap and carry `cur` beyond later hits; those are dropped
    // here.
    if (i < hitCount && p > hits[i]) {
      ++i;
      continue;
    }
    if (i < hitCount && p == hits[i]) {
      ++i;
      const uint64_t next = static_cast<uint64_t>(p + 1) * kCachePageSize;
      cur = next < end ? next : end;
      continue;
    }
    // Starts at the page boundary, even if `cur` lies inside the page, because Insert keeps only
    // pages covered whole.
    const uint64_t stretchStart = static_cast<uint64_t>(p) * kCachePageSize;
    uint64_t stretchEnd;
    if (i < hitCount) {
      stretchEnd = static_cast<uint64_t>(hits[i]) * kCachePageSize;
    } else {
      // The last gap is widened to a full page for the same reason, then cut at the file's end.
      stretchEnd = (end + kCachePageSize - 1) / kCachePageSize * kCachePageSize;
      if (stretchEnd > fileSize) {
        stretchEnd = fileSize;
      }
    }
    uint32_t dataStart = 0;
    if (!ctx.fetcher->Fetch(unitIndex, static_cast<uint32_t>(stretchStart),
                            static_cast<uint32_t>(stretchEnd - stretchStart), fetched,
                            &dataStart)) {
      ok = false;
      break;
    }
    uint64_t length = fetched.Size();
    if (static_cast<uint64_t>(dataStart) + length > fileSize) {
      length = dataStart < fileSize ? fileSize - dataStart : 0;
    }
    const uint64_t dataEnd = static_cast<uint64_t>(dataStart) + length;
    // The delivery must contain the byte at `cur`. Without this the copy below would start outside
    // the buffer, or the loop would make no progress.
    if (dataStart > cur || dataEnd <= cur) {
      SetLastErrorCode(ReadFailed);
      ok = false;
      break;
    }
    const uint32_t len32 = static_cast<uint32_t>(length);
    // A large delivery is kept only if it is under a third of the limit, so that one big read
    // cannot displace most of the cache: with a 9 MiB limit it must be below 3 MiB.
    if (ctx.cache != nullptr &&
        (len32 < kCacheLargeDelivery || len32 < ctx.cache->ByteLimit() / 3)) {
      ctx.cache->Insert(ctx.fsId, fileIndex, fileSize, dataStart, fetched.Data(), len32);
    }
    const uint64_t copyEnd = dataEnd < end ? dataEnd : end;
    std::memcpy(out + (cur - offset), fetched.Data() + (cur - dataStart),
                static_cast<size_t>(copyEnd - cur));
    cur = copyEnd;
  }
  *delivered = static_cast<uint32_t>(cur - offset);
  // After a failure the delivered count covers just the unbroken run from `offset`; hits copied
  // beyond the failed gap are in `dest` but not counted.
  return ok;
}

}  // namespace kaz
