/*
 * Keeps file data in fixed-size pages and answers reads from them, fetching just what is missing.
 * A file system ID selects a table of files, a file has a table of page cells made on its first
 * insert, and the pages of all file systems share one list ordered by use. CachedRead drives a
 * read: Lookup copies out the held pages, the fetcher supplies the gaps, and Insert keeps them for
 * later. A file system must be added before its pages can be kept. Nothing here locks, so callers
 * must serialise their calls.
 */
#include "cache/file_data_cache.h"

#include <cstring>
#include <new>

#include "foundation/error.h"

namespace kaz {

namespace {

// Rounds up, so it serves both as a page count and as the index of the first page starting at or
// after `bytes`.
uint32_t PagesFor(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kCachePageSize - 1) / kCachePageSize);
}

}  // namespace

// If the slot array cannot be allocated, the slot count becomes 0 and AddFileSystem turns every ID
// away, leaving a cache that stores nothing. The count is derived from slots_, so slots_ must be
// declared before it in the class.
FileDataCache::FileDataCache(uint32_t byteLimit, uint32_t slotCount)
    : slots_(new (std::nothrow) FileSystemTable*[slotCount]()),
      slotCount_(slots_ != nullptr ? slotCount : 0),
      byteLimit_(byteLimit) {}

FileDataCache::~FileDataCache() {
  Clear();
  delete[] slots_;
}

// The node must be in the list: a detached one has two null links and would be taken for the sole
// entry, emptying both head and tail.
void FileDataCache::Unlink(PageNode* node) {
  if (node->newer != nullptr) {
    node->newer->older = node->older;
  } else {
    lruHead_ = node->older;
  }
  if (node->older != nullptr) {
    node->older->newer = node->newer;
  } else {
    lruTail_ = node->newer;
  }
  node->older = nullptr;
  node->newer = nullptr;
}

void FileDataCache::PushHead(PageNode* node) {
  node->newer = nullptr;
  node->older = lruHead_;
  if (lruHead_ != nullptr) {
    lruHead_->newer = node;
  } else {
    lruTail_ = node;
  }
  lruHead_ = node;
}

void FileDataCache::MoveToHead(PageNode* node) {
  if (node == lruHead_) {
    return;
  }
  Unlink(node);
  PushHead(node);
}

// Copies each held page's share of the range to its place in `dest` and lists those pages in
// ascending order, which CachedRead relies on. `hits` needs room for every page the range touches.
// The range must lie within the file, because the last page is not filled past the file's end.
void FileDataCache::Lookup(uint32_t fsId, uint32_t fileIndex, uint32_t offset, uint32_t count,
                           uint8_t* dest, uint32_t* hits, uint32_t* hitCount) {
  *hitCount = 0;
  FileSystemTable* table = TableOf(fsId);
  if (table == nullptr || count == 0) {
    return;
  }
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  const uint32_t firstPage = offset / kCachePageSize;
  // One past the last page touched, as the range may end inside a page.
  const uint32_t pageEnd = PagesFor(end);
  PageTable* pages = fileIndex < table->length ? table->files[fileIndex] : nullptr;
  uint32_t found = 0;
  if (pages != nullptr) {
    // The file's table may be shorter than the range asks for; pages beyond it count as misses.
    const uint32_t lastPage = pageEnd < pages->length ? pageEnd : pages->length;
    for (uint32_t p = firstPage; p < lastPage; ++p) {
      CachePage* page = pages->pages[p];
      if (page == nullptr) {
        continue;
      }
      const uint64_t pageStart = static_cast<uint64_t>(p) * kCachePageSize;
      // Clips the page to the range. For a range from byte 100 to 150, page 0 gives `from` 100 and
      // `to` 150, and the bytes land at the start of `dest`.
      const uint64_t from = pageStart > offset ? pageStart : offset;
      const uint64_t to = pageStart + kCachePageSize < end ? pageStart + kCachePageSize : end;
      std::memcpy(dest + (from - offset), page->data + (from - pageStart),
                  static_cast<size_t>(to - from));
      hits[found++] = p;
      MoveToHead(page->node);
    }
  }
  *hitCount = found;
  hitPages_ += found;
  // Pages of a file with nothing cached count as looked up too, which lowers the hit ratio. Calls
  // that returned early above are not counted.
  lookupPages_ += pageEnd - firstPage;
}

// Fills one cell, by reusing the page it already holds, adding a page while under the limit, or
// taking one over. It fails only when no page can be had at all.
bool FileDataCache::StorePiece(CachePage** cell, const uint8_t* piece, uint32_t length) {
  CachePage* page = *cell;
  // Tested before adding, so a limit that is not a multiple of the page size can be passed by less
  // than one page.
  if (page == nullptr && usedBytes_ < byteLimit_) {
    page = new (std::nothrow) CachePage;
    PageNode* node = page != nullptr ? new (std::nothrow) PageNode : nullptr;
    if (node != nullptr) {
      page->node = node;
      page->owner = this;
      node->cell = cell;
      PushHead(node);
      usedBytes_ += kCachePageSize;
      *cell = page;
    } else {
      delete page;
      page = nullptr;
    }
  }
  if (page == nullptr) {
    // Full (or out of memory): take over the least recently used page from whoever holds it.
    PageNode* tail = lruTail_;
    // The list is empty, so there is nothing to take over, as when the very first allocation
    // fails.
    if (tail == nullptr) {
      return false;
    }
    page = *tail->cell;
    *tail->cell = nullptr;
    // Page and node move together, so usedBytes_ stays the same. The former cell must be emptied
    // as well, or two cells would own one page and it would be freed twice.
    tail->cell = cell;
    *cell = page;
  }
  std::memcpy(page->data, piece, length);
  MoveToHead(page->node);
  return true;
}

void FileDataCache::Insert(uint32_t fsId, uint32_t fileIndex, uint32_t fileSize,
                           uint32_t dataStart, const uint8_t* data, uint32_t length) {
  FileSystemTable* table = TableOf(fsId);
  if (table == nullptr || byteLimit_ == 0 || fileIndex >= table->length || length == 0 ||
      dataStart >= fileSize) {
    return;
  }
  // A reference to the table entry, so the assignment below publishes the new page table, and only
  // once both allocations have succeeded.
  PageTable*& pages = table->files[fileIndex];
  if (pages == nullptr) {
    const uint32_t pageCount = PagesFor(fileSize);
    PageTable* created = new (std::nothrow) PageTable;
    CachePage** cells = created != nullptr ? new (std::nothrow) CachePage*[pageCount]() : nullptr;
    if (cells == nullptr) {
      delete created;
      return;
    }
    created->pages = cells;
    created->length = pageCount;
    pages = created;
  }
  // Only pages the data covers whole are stored (the last page of the file counts as whole when
  // the data reaches the file's end), so a page never holds bytes that were not delivered.
  const uint64_t dataEnd = static_cast<uint64_t>(dataStart) + length;
  // Starts at the first page boundary at or after dataStart: data beginning one byte into page 2
  // is stored from page 3 on.
  for (uint32_t n = PagesFor(dataStart); n < pages->length; ++n) {
    const uint64_t pos = static_cast<uint64_t>(n) * kCachePageSize;
    uint64_t pieceEnd = pos + kCachePageSize;
    if (pieceEnd > fileSize) {
      pieceEnd = fileSize;
    }
    // The second test matters if a later call passes a smaller fileSize than the one that sized
    // the table; the piece length would otherwise go below zero.
    if (pieceEnd > dataEnd || pieceEnd <= pos) {
      break;
    }
    if (!StorePiece(&pages->pages[n], data + (pos - dataStart),
                    static_cast<uint32_t>(pieceEnd - pos))) {
      break;
    }
  }
}

// Unlinks before deleting, since the list would otherwise keep a dangling node. The cell's table
// stays, so the page can be cached again later.
void FileDataCache::FreePage(CachePage** cell) {
  CachePage* page = *cell;
  Unlink(page->node);
  usedBytes_ -= kCachePageSize;
  delete page->node;
  delete page;
  *cell = nullptr;
}

// Raising the limit keeps all pages; lowering it evicts at once, and a limit of 0 empties the
// cache but keeps the tables.
void FileDataCache::SetLimit(uint32_t byteLimit) {
  if (byteLimit == byteLimit_) {
    return;
  }
  const bool lowered = byteLimit < byteLimit_;
  byteLimit_ = byteLimit;
  if (lowered) {
    Trim();
  }
}

void FileDataCache::Trim() {
  while (usedBytes_ > byteLimit_ && lruTail_ != nullptr) {
    // Frees from the least recently used end; each call moves lruTail_ on, so the loop ends.
    FreePage(lruTail_->cell);
  }
}

void FileDataCache::FreeTable(FileSystemTable* table) {
  for (uint32_t f = 0; f < table->length; ++f) {
    PageTable* pages = table->files[f];
    if (pages == nullptr) {
      continue;
    }
    // Pages go before the cell array, because their list nodes point into it and FreePage writes
    // to the cell.
    for (uint32_t p = 0; p < pages->length; ++p) {
      if (pages->pages[p] != nullptr) {
        FreePage(&pages->pages[p]);
      }
    }
    delete[] pages->pages;
    delete pages;
  }
  delete[] table->files;
  delete table;
}

// The table's size is fixed here: file indices from fileCount up are not cached. If allocation
// fails, the system simply has no table and its reads go to the fetcher.
void FileDataCache::AddFileSystem(uint32_t fsId, uint32_t fileCount) {
  if (fileCount == 0 || fsId >= slotCount_) {
    return;
  }
  // A second table for the same ID would orphan the pages of the first.
  RemoveFileSystem(fsId);
  FileSystemTable* table = new (std::nothrow) FileSystemTable;
  PageTable** files = table != nullptr ? new (std::nothrow) PageTable*[fileCount]() : nullptr;
  if (files == nullptr) {
    delete table;
    return;
  }
  table->files = files;
  table->length = fileCount;
  slots_[fsId] = table;
}

void FileDataCache::RemoveFileSystem(uint32_t fsId) {
  FileSystemTable* table = TableOf(fsId);
  if (table == nullptr) {
    return;
  }
  FreeTable(table);
  slots_[fsId] = nullptr;
}

// Drops the file tables along with the pages, so each file system must be added again before
// anything of it is cached.
void FileDataCache::Clear() {
  for (uint32_t s = 0; s < slotCount_; ++s) {
    RemoveFileSystem(s);
  }
  lruTail_ = nullptr;
  lruHead_ = nullptr;
  usedBytes_ = 0;
  lookupPages_ = 0;
  hitPages_ = 0;
}

double FileDataCache::HitRatio() const {
  return lookupPages_ == 0 ? 0.0 : static_cast<double>(hitPages_) / lookupPages_;
}

bool FileDataCache::HasFileSystem(uint32_t fsId) const { return TableOf(fsId) != nullptr; }

// A pure query: it changes neither the order of use nor the hit counts.
bool FileDataCache::IsPageCached(uint32_t fsId, uint32_t fileIndex, uint32_t page) const {
  const FileSystemTable* table = TableOf(fsId);
  if (table == nullptr || fileIndex >= table->length) {
    return false;
  }
  const PageTable* pages = table->files[fileIndex];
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
