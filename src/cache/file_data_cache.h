// The file data cache: decoded file data kept as 4096-byte pages under a byte limit, with one
// recency list across every file and file system of the cache.
#pragma once

#include <cstdint>

#include "cache/data_fetcher_io.h"

namespace kaz {

constexpr uint32_t kCachePageSize = 4096;
constexpr uint32_t kCacheSlotCount = 1024;
// A delivery of at least this many bytes that is also at least a third of the limit is served
// to the caller without being stored.
constexpr uint32_t kCacheLargeDelivery = 0xA00000;

// Pages are keyed by file system ID (the slot), then file index, then page number; a hit costs
// two array indexings and one list move. Pages are stored only for file systems that were given
// a table with AddFileSystem. When the limit is reached the least recently used page is reused.
// No lock of its own: every call is made under the root lock. Not copyable.
class FileDataCache {
 public:
  // An empty cache with `slotCount` slots (file system IDs 0 .. slotCount-1) and a byte limit.
  explicit FileDataCache(uint32_t byteLimit, uint32_t slotCount = kCacheSlotCount);
  // Frees every table, page and node.
  ~FileDataCache();
  FileDataCache(const FileDataCache&) = delete;
  FileDataCache& operator=(const FileDataCache&) = delete;

  // Copies every cached page part of [offset, offset+count) of the file into `dest` (dest[0] is
  // the byte at `offset`), lists the page numbers found in increasing order in `hits` (room for
  // every page the range touches) and moves them to the most recent end. Counts the touched pages
  // in lookupPages and the hits in hitPages, unless the file system has no table.
  void Lookup(uint32_t fsId, uint32_t fileIndex, uint32_t offset, uint32_t count, uint8_t* dest,
              uint32_t* hits, uint32_t* hitCount);

  // Stores the pages wholly covered by `data` (the file's bytes from `dataStart`, `length` of
  // them), and the file's last page when the data reaches the file's end. Existing pages are
  // overwritten; new ones are created below the limit, else the least recently used page is
  // reused. Stores nothing when the file system has no table or the limit is 0.
  void Insert(uint32_t fsId, uint32_t fileIndex, uint32_t fileSize, uint32_t dataStart,
              const uint8_t* data, uint32_t length);

  // Sets the byte limit; a lowered limit trims at once. 0 disables storing.
  void SetLimit(uint32_t byteLimit);
  // Frees least recently used pages until the bytes held are within the limit.
  void Trim();

  // Gives file system `fsId` a table for `fileCount` files, so that its reads are stored. Nothing
  // when fileCount is 0 or the ID has no slot; a table the ID already has is removed first.
  void AddFileSystem(uint32_t fsId, uint32_t fileCount);
  // Frees the table of `fsId` and all of its pages; nothing when it has none.
  void RemoveFileSystem(uint32_t fsId);
  // Frees every table and page and zeroes the statistics; the limit and the slots stay.
  void Clear();

  uint32_t ByteLimit() const { return byteLimit_; }
  // 4096 times the number of pages held; never above the limit rounded up to whole pages.
  uint32_t UsedBytes() const { return usedBytes_; }
  uint32_t LookupPages() const { return lookupPages_; }
  uint32_t HitPages() const { return hitPages_; }
  // hitPages / lookupPages, 0 when nothing was looked up.
  double HitRatio() const;
  bool HasFileSystem(uint32_t fsId) const;
  // Whether page `page` of the file is held. Does not touch the recency order or the statistics.
  bool IsPageCached(uint32_t fsId, uint32_t fileIndex, uint32_t page) const;

 private:
  struct PageNode;
  struct CachePage {
    uint8_t data[kCachePageSize];
    PageNode* node;
    FileDataCache* owner;
  };
  struct PageNode {
    PageNode* older;     // toward the tail
    PageNode* newer;     // toward the head
    CachePage** cell;    // the page-table cell that holds the page
  };
  struct PageTable {
    CachePage** pages;
    uint32_t length;
  };
  struct FileSystemTable {
    PageTable** files;
    uint32_t length;
  };

  FileSystemTable* TableOf(uint32_t fsId) const {
    return fsId < slotCount_ ? slots_[fsId] : nullptr;
  }
  void Unlink(PageNode* node);
  void PushHead(PageNode* node);
  void MoveToHead(PageNode* node);
  // Stores one piece in cell `cell`, creating or reusing a page. False when no page is available.
  bool StorePiece(CachePage** cell, const uint8_t* piece, uint32_t length);
  void FreePage(CachePage** cell);
  void FreeTable(FileSystemTable* table);

  FileSystemTable** slots_ = nullptr;
  uint32_t slotCount_ = 0;
  PageNode* lruTail_ = nullptr;
  PageNode* lruHead_ = nullptr;
  uint32_t usedBytes_ = 0;
  uint32_t byteLimit_ = 0;
  uint32_t lookupPages_ = 0;
  uint32_t hitPages_ = 0;
};

// Where a cached read looks and what it calls on a miss. `cache` may be null: every byte is then
// fetched and nothing stored.
struct CacheReadContext {
  FileDataCache* cache;
  IDataFetcherIO* fetcher;
  uint32_t fsId;
};

// Reads [offset, offset+count) of a file of `fileSize` bytes into `dest`: cached pages are copied,
// each missing stretch is fetched once (page-aligned at its start) with `unitIndex` and stored
// unless it is a large delivery. A range past the file's end is cut at the end. Returns true when
// the whole (cut) range was delivered; *delivered is the number of bytes placed without a gap from
// offset. On a fetch failure returns false with the fetcher's code; a fetcher that breaks its
// contract (nothing delivered at the needed offset) fails with code 5. Allocation failure of the
// hit list: false, code 28, *delivered untouched.
bool CachedRead(const CacheReadContext& ctx, uint32_t unitIndex, uint32_t fileIndex,
                uint32_t fileSize, void* dest, uint32_t offset, uint32_t count,
                uint32_t* delivered);

}  // namespace kaz
