// The file data cache: decoded file data kept as 4096-byte pages under a byte limit, shared by
// every file and file system of the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cache/data_fetcher_io.h"
#include "platform/thread.h"

namespace kaz {

constexpr uint32_t kCachePageSize = 4096;
constexpr uint32_t kCacheSlotCount = 1024;
// A delivery of at least this many bytes that is also at least a third of the limit is served
// to the caller without being stored.
constexpr uint32_t kCacheLargeDelivery = 0xA00000;

// Pages are keyed by file system ID (the slot), then file index, then page number; a hit costs
// two array indexings. Pages are stored only for file systems that were given a table with
// AddFileSystem. When the limit is reached the least recently used page is reused; recency is
// approximate: a hit stamps the page with the cache's clock (advanced once per insertion), and
// the page whose stamp is oldest is the one reused.
// Safe for use by several threads. The files are spread over shards, each with its own
// reader-writer lock and recency list: a lookup holds its shard's lock shared while it copies,
// so hits on different files (or the same file) run in parallel and write no shared state but
// the shard's counters; an insertion copies the bytes into its pages before it takes its shard's
// lock exclusively to put them in place. No lock is held while fetching or decoding, in a system
// call, or two at once (the table lock of AddFileSystem, RemoveFileSystem and Clear comes before
// the shard locks). The counters are readable without a lock.
class FileDataCache {
 public:
  // An empty cache with `slotCount` slots (file system IDs 0 .. slotCount-1) and a byte limit.
  explicit FileDataCache(uint32_t byteLimit, uint32_t slotCount = kCacheSlotCount);
  // Frees every table and page.
  ~FileDataCache();
  FileDataCache(const FileDataCache&) = delete;
  FileDataCache& operator=(const FileDataCache&) = delete;

  // Copies every cached page part of [offset, offset+count) of the file into `dest` (dest[0] is
  // the byte at `offset`), lists the page numbers found in increasing order in `hits` (room for
  // every page the range touches) and marks them as just used. Counts the touched pages in
  // lookupPages and the hits in hitPages, unless the file system has no table.
  void Lookup(uint32_t fsId, uint32_t fileIndex, uint32_t offset, uint32_t count, uint8_t* dest,
              uint32_t* hits, uint32_t* hitCount);

  // Copies [offset, offset+count) of the file (a range within it) into `dest` when every page it
  // touches is held (count > 0), marking them as just used and counting them in lookupPages and hitPages, as a
  // Lookup of the same range that finds them all does; returns false, and counts and copies
  // nothing, when a page is missing or the file system has no table.
  bool LookupWhole(uint32_t fsId, uint32_t fileIndex, uint32_t offset, uint32_t count,
                   uint8_t* dest);

  // Stores the pages wholly covered by `data` (the file's bytes from `dataStart`, `length` of
  // them), and the file's last page when the data reaches the file's end. A page already held
  // keeps its bytes (a file's content does not change while its file system has a table) and is
  // marked as just used. New pages are created below the limit, else the least recently used
  // pages are reused; when fewer pages are available than the data covers, its last pages are
  // the ones stored. Stores nothing when the file system has no table or the limit is 0.
  void Insert(uint32_t fsId, uint32_t fileIndex, uint32_t fileSize, uint32_t dataStart,
              const uint8_t* data, uint32_t length);

  // Sets the byte limit; a lowered limit trims at once. 0 disables storing.
  void SetLimit(uint32_t byteLimit);
  // Frees least recently used pages until the bytes held are within the limit.
  void Trim();

  // Gives file system `fsId` a table for `fileCount` files, so that its reads are stored. Nothing
  // when fileCount is 0 or the ID has no slot; a table the ID already has is removed first.
  void AddFileSystem(uint32_t fsId, uint32_t fileCount);
  // Frees the table of `fsId` and all of its pages; nothing when it has none. An insertion for
  // the file system still running stores nothing.
  void RemoveFileSystem(uint32_t fsId);
  // Frees every table and page and zeroes the statistics; the limit and the slots stay.
  void Clear();

  uint32_t ByteLimit() const { return byteLimit_.load(std::memory_order_relaxed); }
  // 4096 times the number of pages held (and being filled by insertions still running); never
  // above the limit rounded up to whole pages.
  uint32_t UsedBytes() const { return usedBytes_.load(std::memory_order_relaxed); }
  uint32_t LookupPages() const;
  uint32_t HitPages() const;
  // hitPages / lookupPages, 0 when nothing was looked up.
  double HitRatio() const;
  bool HasFileSystem(uint32_t fsId) const;
  // Whether page `page` of the file is held. Does not touch the recency order or the statistics.
  bool IsPageCached(uint32_t fsId, uint32_t fileIndex, uint32_t page) const;

 private:
  static constexpr uint32_t kShardCount = 64;

  struct PageTable;
  struct PageBlock;
  struct CachePage {
    uint8_t* data;      // kCachePageSize bytes within its block's run
    PageBlock* block;
    CachePage* older;   // toward the shard's tail (in the free slot list: the next slot)
    CachePage* newer;   // toward the shard's head (in the free slot list: the previous slot)
    PageTable* table;   // the table and page number that hold the page
    uint32_t number;
    uint32_t placed;    // the stamp the page had when it was put at the head
  };
  // Pages made together have their bytes in one run, in address order, so that a read of
  // neighbouring pages filled together is one copy. A page given up stays in its block as a free
  // slot, taken again before a new block is made; a block goes when none of its pages is in use.
  static constexpr uint32_t kBlockPages = 64;
  struct PageBlock {
    uint8_t* bodies;   // count pages' bytes
    CachePage* pages;  // count pages; pages[i] holds bodies + i * kCachePageSize
    uint32_t count;
    uint32_t live;     // pages not in the free slot list; under slotsLock_
  };
  struct PageTable {
    CachePage** pages;
    // The clock at each page's last use, written by lookups; kept apart from the pages so that
    // the stamps of a read's pages share a few cache lines.
    std::atomic<uint32_t>* used;
    uint32_t length;
  };
  // Each file's page table, in chunks of kFilesPerChunk made when a file of theirs is first
  // stored, so that a mount of many files costs a few bytes per chunk until they are read. A
  // file's entry is guarded by the lock of the file's shard; a chunk, shared by files of every
  // shard, is put in place once (compare-and-swap) and stays until the table goes.
  static constexpr uint32_t kFilesPerChunk = 512;
  struct FileSystemTable {
    std::atomic<PageTable**>* chunks;
    uint32_t length;
    uint32_t generation;  // tells a table from a later one at the same address
    // REQUIRES (both): the file's shard lock held; fileIndex < length.
    PageTable* File(uint32_t fileIndex) const {
      PageTable** chunk = chunks[fileIndex / kFilesPerChunk].load(std::memory_order_acquire);
      return chunk != nullptr ? chunk[fileIndex % kFilesPerChunk] : nullptr;
    }
    // False when the chunk cannot be made (nothing is stored then).
    bool SetFile(uint32_t fileIndex, PageTable* pages) const;
  };
  struct alignas(64) Shard {
    // Guards the page tables of the shard's files (their cells and pages) and the list.
    mutable platform::ReadWriteLock lock;
    CachePage* head = nullptr;  // most recently placed
    CachePage* tail = nullptr;
    // Changed under the exclusive lock, read without it to choose where to reuse a page.
    std::atomic<uint32_t> pageCount{0};
    std::atomic<uint32_t> oldest{0};  // `placed` of the tail
    std::atomic<uint32_t> lookupPages{0};
    std::atomic<uint32_t> hitPages{0};
  };
  // A page an insertion has filled and where it goes.
  struct Planned {
    uint32_t pageNumber;
    CachePage* page;
  };

  Shard& ShardOf(uint32_t fsId, uint32_t fileIndex) const {
    return shards_[(fileIndex + fsId * 17u) & (kShardCount - 1)];
  }
  // REQUIRES for the list helpers: the shard's lock held exclusively.
  static void Unlink(Shard& shard, CachePage* page);
  static void PushHead(Shard& shard, CachePage* page);
  static void Publish(Shard& shard);
  // Moves pages used since they were placed from the tail to the head, stamped anew.
  static void RefreshTail(Shard& shard);
  // Takes up to `want` pages from the shards, oldest first, out of their tables; returns how many.
  // `own` (may be null) is the caller's shard, preferred while its pages are among the oldest.
  uint32_t TakeOldest(CachePage** out, uint32_t want, Shard* own);
  // New pages below the limit, then reused ones; returns how many were placed in `out`.
  uint32_t AcquirePages(CachePage** out, uint32_t want, Shard* own);
  // Pages below the limit, from free slots first; `count` bytes' worth of pages were already
  // counted in usedBytes_. Returns how many were placed in `out`.
  uint32_t MakePages(CachePage** out, uint32_t count);
  // Gives pages up: free slots of their blocks, or with their block when it has no other page in
  // use. Does not change usedBytes_.
  void FreePages(CachePage* const* pages, uint32_t count);
  void ReleasePages(CachePage** pages, uint32_t count);
  // REQUIRES: tablesLock_ held.
  void RemoveFileSystemLocked(uint32_t fsId);

  // Orders AddFileSystem, RemoveFileSystem and Clear; taken before any shard lock.
  platform::CriticalSection tablesLock_;
  // Set under tablesLock_; read by every lookup and insertion (with a shard's lock held, and
  // freed only after every shard lock was taken once since the slot was emptied).
  std::unique_ptr<std::atomic<FileSystemTable*>[]> slots_;
  uint32_t slotCount_ = 0;
  uint32_t nextGeneration_ = 1;  // under tablesLock_
  std::unique_ptr<Shard[]> shards_;
  // Guards the free slot list and the blocks' `live` counts; taken alone, never on a hit.
  platform::CriticalSection slotsLock_;
  CachePage* freeSlots_ = nullptr;
  std::atomic<uint32_t> usedBytes_{0};
  std::atomic<uint32_t> byteLimit_{0};
  // Advanced once per insertion; read by every hit, so it has a cache line of its own.
  struct alignas(64) Clock {
    std::atomic<uint32_t> now{0};
  };
  std::unique_ptr<Clock> clock_;
};

// Where a cached read looks and what it calls on a miss. `cache` may be null: every byte is then
// fetched and nothing stored. The fetch runs without the cache's lock; two reads that miss on the
// same page may both fetch it, and the cache keeps one copy.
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
