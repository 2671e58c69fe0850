// VFileSys: the file system over one pack (also a pack inside a ZIP archive).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/data_fetcher_io.h"
#include "cache/file_data_cache.h"
#include "cache/slotted_lock.h"
#include "filters/rw_filter_mgr.h"
#include "fs/content_writer.h"
#include "fs/id_allocator.h"
#include "fs/ifile_sys.h"
#include "fs/read_statistics.h"
#include "fs/unsliced_stream.h"
#include "kaz.h"
#include "pack/vfile_sys_base.h"
#include "platform/thread.h"

namespace kaz {

class AESFilter;

// Adds to the pack engine what the root needs: open files with positions, the key text, decoding
// on the read path (whole files or only the slices concerned, through the file data cache),
// encoding on the write path (whole, or cut into slices behind a slice table). The shared
// services are not owned; `dataCache` and `stats` may be null (temporary objects: nothing is
// cached or counted).
// Threads: ReadFile, OpenFile, CloseFile, SeekFile, GetFileSize and the lookups (FileExists,
// GetFileInfo, FindFirstChild, FindNextChild, FindFileIndex, GetPathByFileIndex, ReadStoredData)
// may run on several threads at once, OpenFile and CloseFile only while their callers take turns
// on the handle allocator (the root's lock does that; the allocator has no lock of its own).
// Every other call (Load, Unload, the writes, UpdateKey, ...) REQUIRES that no other call runs on
// this object (the root waits for the reads in flight first).
// Locks, in the order they may be taken: an open file's readLock (held for a whole read, seek or
// close of that handle), then the lock of a stream check (held for its decode, see CheckStream),
// then the leaf locks handlesLock_, cursorLock_, checksLock_, sparesLock_ and those of the caches
// and the engine's chain memory (held for a lookup or a store, never while decoding or in a system
// call, never two at once).
class VFileSys : public IFileSys {
 public:
  static constexpr uint32_t kSliceTableCacheLimit = 0x100000;
  // The largest decoded stretch kept for the reads that follow (see FetchFileData).
  static constexpr uint32_t kMaxKeptDecodedBytes = 256u << 20;
  // How far past a read a sequential run of reads decodes ahead, at most (see DecodeAhead), and
  // the most one batch decodes when its slices are large.
  static constexpr uint32_t kMaxDecodeAheadBytes = 4u << 20;
  static constexpr uint32_t kMaxDecodeBatchBytes = 32u << 20;
  // Slices of zlib and LZMA files are decoded on several threads when a fetch needs at least this
  // many bytes of them (fewer do not pay for starting the threads).
  static constexpr uint32_t kMinParallelDecodeBytes = 128u << 10;

  VFileSys(IdAllocator* fsIds, IdAllocator* handles, FileDataCache* dataCache, ReadStatistics* stats);
  ~VFileSys() override;

  uint32_t Load(const std::u16string& rootPath, const uint8_t* keyText, uint32_t keyLength,
                bool readOnly, uint32_t* fileCount) override;
  bool Unload() override;
  bool IsLoaded() const override { return loaded_; }
  uint32_t OpenFile(const std::u16string& path) override;
  bool CloseFile(uint32_t handle) override;
  bool ReadFile(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) override;
  int32_t SeekFile(uint32_t handle, int32_t offset, uint32_t origin) override;
  uint32_t GetFileSize(const std::u16string& path) override;
  uint32_t GetFileSize(uint32_t handle) override;
  bool FileExists(const std::u16string& path) override;
  bool GetFileInfo(const std::u16string& path, FileInfo* info) override;
  IFileIterator* FindFirstChild(const std::u16string& path, FileInfo* info) override;
  bool FindNextChild(IFileIterator* iterator, FileInfo* info) override;
  bool CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType,
                  uint32_t sliceSize) override;
  bool WriteFile(const std::u16string& path, const Buffer& data) override;
  bool DeleteFile(const std::u16string& path) override;
  uint32_t GetType() const override { return kPackFileSys; }

  // The decoded bytes of file `fileIndex` from *dataStart on, covering at least
  // [start, start + length): the whole file for an unsliced one, whole slices for a sliced one.
  // Every call decodes what it delivers; several slices of a zlib or LZMA file (at least
  // kMinParallelDecodeBytes) are decoded on the decoding threads, with the same result, code and
  // log line as one after the other. No allocation exceeds what the stored bytes can decode
  // to. Code 42 for an unknown index, 17 for a missing filter, the filter's code when decoding
  // fails, 5 for stored bytes or a slice table that do not fit the entry. When one of several
  // slices fails, `out` holds the slices before it (possibly none) from *dataStart.
  virtual bool InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                                uint32_t* dataStart);

  // Re-keys the pack (null or length 0: the default key). The same key succeeds without change.
  // Files stored through the AES filter are encrypted again under the new key, into new space; the
  // old blocks are released as a deletion releases them. False with the code of the failing step.
  bool UpdateKey(const uint8_t* keyText, uint32_t keyLength);
  // Writes a new pack at `path` from `params` (defaults substituted on a copy), loads it writable
  // and creates its root directory. The new file system ID, or 0.
  uint32_t CreateAndLoad(const std::u16string& path, const PackCreateParams& params);

  // The summary of the loaded pack. REQUIRES: loaded.
  void GetPackInfo(PackInfo* info) const;
  // The 16 bytes of the loaded pack's identity (its header's UUID).
  const uint8_t* Uuid() const { return engine_.Header().uuid; }
  // The summary of the pack file at `path`, read without loading it.
  bool ReadPackInfo(const std::u16string& path, PackInfo* info);
  // The summary of a version-1 pack file; false (code 34 or the reader's) when it is none.
  bool ReadPackInfoV1(const std::u16string& path, PackInfo* info);
  // Rewrites the version-1 pack at `path` in the current format, in place.
  bool UpgradeToVer2(UpgradeProgress* progress, const std::u16string& path, bool wideNames,
                     const uint8_t* keyText, uint32_t keyLength);

  // The file index of the entry at `path`; false when there is none.
  bool FindFileIndex(const std::u16string& path, uint32_t* fileIndex);
  // The file index of the file open as `handle`; false (code unchanged) when it is not open.
  bool FileIndexOfHandle(uint32_t handle, uint32_t* fileIndex);
  // The path inside the pack that the Name Table holds for `fileIndex`; false when out of range.
  bool GetPathByFileIndex(uint32_t fileIndex, std::u16string* path);
  // The filter type of new files by default: the header's pack type.
  uint8_t DefaultFilterType() const;
  // Whether both packs use the same key text.
  bool HasSameKey(const VFileSys& other) const;
  // The raw stored bytes of the file at `path` and its content size.
  bool ReadStoredData(const std::u16string& path, Buffer* stored, uint32_t* contentSize);
  // Stores already encoded bytes as the content of the (empty) file at `path`.
  bool WriteStoredData(const std::u16string& path, const Buffer& stored, uint32_t contentSize);
  // A writer of the content (contentSize bytes) of the empty file at `path`, stored as WriteFile
  // stores it, byte for byte: plain bytes block by block, a sliced file slice by slice (its
  // slices encoded ahead on a pool of threads for zlib and LZMA), an unsliced zlib file as its
  // stream is made, so memory stays bounded whatever the size, an unsliced AES file as it is
  // encrypted, an unsliced LZMA file of kStreamedLzmaSize bytes or more as its stream is
  // made (both passes run as the content arrives, see LZMAStreamEncoder); another unsliced
  // filtered file is gathered whole and encoded at Finish. One writer of a pack at a time. Null with the code of the failing step (42, 61, 33, 17, 28).
  std::unique_ptr<ContentWriter> OpenContentWriter(const std::u16string& path, uint32_t contentSize);
  // A file replaced by a new one at its path is set aside until the new one is complete, then
  // released, or restored if the new one failed (see VFileSysBase::SetAside).
  bool SetAside(const std::u16string& path, VFileSysBase::SetAsideFile* aside);
  void ReleaseSetAside(VFileSysBase::SetAsideFile* aside);
  bool RestoreSetAside(VFileSysBase::SetAsideFile* aside);
  // Deletes an entry just created that nothing refers to (see VFileSysBase::DiscardCreated).
  bool DiscardCreated(const std::u16string& path);
  // Copies the stored bytes of `fromPath` in `from` (which may be this pack) unchanged into the
  // empty file `path`, a bounded piece at a time, as WriteStoredData would store them.
  bool CopyStoredData(VFileSys& from, const std::u16string& fromPath, const std::u16string& path);
  // The filter (owned by this pack) that encodes files of `filterType`; null with code 17 when
  // there is none.
  IRWFilter* EncodingFilter(uint8_t filterType);
  // Joins separately encoded slices into the stored form of a sliced file: the table of their
  // sizes, then the slices. Code 1 when the result would exceed 4 GiB.
  static bool JoinSlices(const std::vector<Buffer>& slices, Buffer* stored);

  // From this size on, the two LZMA passes run at once, each with its own match finder (about
  // 190 MiB at the 16 MiB dictionary), instead of the content, its converted copy and the
  // result being held; below it the second match finder costs about as much as it saves.
  static constexpr uint32_t kStreamedLzmaSize = 128u << 20;
  // Sets the size from which unsliced LZMA files are encoded as they arrive (0: back to
  // kStreamedLzmaSize).
  static void SetStreamedLzmaSizeForTesting(uint32_t size);
  // Sets how many stored bytes of an unsliced AES file a re-key re-encrypts at a time (rounded
  // down to whole 16-byte blocks, at least one; 0: back to 1 MiB).
  static void SetReencryptRunForTesting(uint32_t bytes);
  // Unsliced zlib and LZMA files of more content bytes than this, whose delivery the data cache
  // does not keep, are read through one stream decode per open file (see FetchFileData) instead
  // of being decoded whole, and unsliced AES files block by block; those of more than
  // kMaxKeptDecodedBytes always are.
  static constexpr uint32_t kStreamedDecodeSize = 16u << 20;
  // Sets that size (0: back to kStreamedDecodeSize).
  static void SetStreamedDecodeSizeForTesting(uint32_t size);

  VFileSysBase& EngineForTesting() { return engine_; }

 private:
  class FileDataFetcherIO;
  class PackContentWriter;
  class UnitTableFetcherIO;

  // Decoded bytes of one file kept between fetches, so that the pieces of a read that the data
  // cache does not keep are copied from here instead of being decoded again. Whole slices (or the
  // whole file), possibly without the bytes before the fetch that made it.
  struct DecodedStretch {
    bool valid = false;
    uint32_t fileIndex = 0;
    uint32_t start = 0;  // file offset of the first byte held
    Buffer bytes[2];     // bytes[current] is held; the other is room to build the next stretch
    int current = 0;
    // Reading the stored bytes of the slice right after those held failed with this code (and
    // was logged): the next read that gets there fails with it, without a second try.
    bool failsAfter = false;
    int32_t failCode = 0;
    // The stream decode of an unsliced file served piece by piece instead (see FetchStreamed),
    // made for the entry's stored bytes at `streamFirstBlock` in data generation
    // `streamGeneration` (see dataGeneration_).
    std::unique_ptr<UnslicedStream> stream;
    uint64_t streamFirstBlock = 0;
    uint64_t streamGeneration = 0;
    // The unsliced AES file whose stored form FetchAesBlocks has found sound (UINT32_MAX: none),
    // so that later reads of it decrypt their blocks without reading its padding count again.
    uint32_t aesSoundIndex = UINT32_MAX;
    Buffer& Held() { return bytes[current]; }
    uint64_t End() { return static_cast<uint64_t>(start) + bytes[current].Size(); }
  };
  // Where the stored bytes of the slice after the last one decoded begin, so that a sequential
  // read finds each slice from the table entries after the previous one.
  struct SliceCursor {
    bool valid = false;
    uint32_t fileIndex = 0;
    uint32_t slice = 0;
    uint64_t storedOffset = 0;
  };

  // One open file. Shared by the handle table and the reads in flight on it, so that a close
  // waits for those reads (on readLock) and the last of them frees it.
  struct OpenFileRecord {
    uint32_t fileIndex = 0;
    platform::CriticalSection readLock;  // guards what follows
    bool closed = false;
    uint32_t position = 0;
    DecodedStretch kept;  // this file's decoded bytes kept between reads
    // Where the last read ended (a read from there goes on a sequential run; none before the
    // second read, so that a handle opened for one read, as the preload worker's, decodes nothing
    // it will not deliver), and how many bytes past its end the run decodes ahead: 0 off a run,
    // growing with it.
    uint32_t runEnd = UINT32_MAX;
    uint32_t readAhead = 0;
  };
  using Record = std::shared_ptr<OpenFileRecord>;
  // The record of an open handle, or null (code 1).
  Record FindRecord(uint32_t handle);

  // What the data cache's fetcher delivers for a file (see FileDataFetcherIO): the bytes of
  // InternalReadFile, served from the kept stretch where it covers the request. A stretch the
  // cache will not keep whole is kept here (up to kMaxKeptDecodedBytes) and delivered piece by
  // piece; of one it keeps, only the part past its last whole page is kept. An unsliced zlib or
  // LZMA file the cache will not keep, of more than the streamed-decode size (or than
  // kMaxKeptDecodedBytes), is served from one stream decode per open file instead.
  bool FetchFileData(DecodedStretch& kept, uint32_t fileIndex, uint32_t start, uint32_t length,
                     Buffer& out, uint32_t* dataStart);
  // Whether FetchFileData serves the entry through FetchStreamed (zlib, LZMA) or FetchAesBlocks
  // (AES), for a delivery of that size that the data cache does not keep.
  bool StreamsUnsliced(const FileEntry& entry, uint64_t delivery) const;
  // The bytes [start, start + length) of an unsliced AES file, from the blocks that hold them
  // only; a stored form the whole decode would refuse fails with its code and line.
  bool FetchAesBlocks(DecodedStretch& kept, const FileEntry& entry, uint32_t start, uint32_t length,
                      Buffer& out, uint32_t* dataStart);
  // The bytes [start, start + length) of an unsliced zlib or LZMA file from the stream decode
  // kept in `kept` (made, or made again, for the entry as it is stored, or taken over from a
  // closed handle of the file, see SpareStream).
  bool FetchStreamed(DecodedStretch& kept, const FileEntry& entry, uint32_t start, uint32_t length,
                     Buffer& out, uint32_t* dataStart);
  // Whether the stored stream of an unsliced zlib file decodes soundly as a whole (its Adler-32
  // and decoded length), checked with `stream` before the stream's first byte is delivered and
  // remembered for the entry as it is stored until ForgetDecoded; true for LZMA, whose stream
  // carries no check sum. A damaged stream fails with the whole decode's code and log line, every
  // time; a failed read of stored bytes is not remembered. Reads of the file on other handles
  // wait for a check in flight instead of making their own.
  struct StreamCheck;
  bool CheckStream(const FileEntry& entry, UnslicedStream& stream);
  // For a read of a sliced zlib or LZMA file at the record's position that wants `wanted` more
  // bytes (its rest and its read-ahead): when the slice there is neither kept nor cached, decodes
  // it and the following ones up to the wanted end (and none that is cached) in one fetch, on the
  // decoding threads, and keeps them in record.kept for the pieces of the read. A slice of the
  // batch that fails to decode ends it without a log line (the read decodes that slice again
  // when it gets there, and reports it); a failed read of stored bytes (logged where it failed)
  // is reported by the read that gets to its slice. False when the read must fail here, with
  // the code set.
  bool DecodeAhead(OpenFileRecord& record, const FileEntry& entry, uint64_t wanted);
  // The slice-table entries base .. last of a sliced file, with the stored offset of slice
  // `first` (base <= first <= last), starting from the slice cursor where it helps.
  struct SliceSpan {
    Buffer table;
    uint32_t base = 0;
    uint64_t firstOffset = 0;
    uint32_t Entry(uint32_t i) const;
  };
  bool LocateSlices(const FileEntry& entry, uint32_t first, uint32_t last, SliceSpan* span);
  // Records for the reads that follow that slice `nextSlice` begins at stored offset `offset`.
  void MoveCursor(uint32_t fileIndex, uint32_t nextSlice, uint64_t offset);
  // Whether the data cache stores and can hold a delivery of `bytes` bytes of this pack.
  bool CacheKeeps(uint64_t bytes) const;
  // Makes the spare buffer, holding the file's bytes from `start`, the kept stretch.
  static void KeepSpare(DecodedStretch& kept, uint32_t fileIndex, uint32_t start);
  static void Forget(DecodedStretch& kept);
  // Forgets every kept stretch, slice cursor and spare stream: stored data may have changed.
  // REQUIRES: no read in flight.
  void ForgetDecoded();

  // The stream decode of a closed file, set aside for a later open of the same file, so that a
  // host reading a large unsliced file by open, seek, read, close per piece (as the preload
  // worker does) goes on with one decode instead of decoding from the start for every piece.
  struct SpareStream {
    uint32_t fileIndex = 0;
    uint64_t firstBlock = 0;
    uint64_t generation = 0;
    std::unique_ptr<UnslicedStream> stream;
  };
  // At most this many are kept (the oldest is dropped for a new one): an LZMA decoder holds the
  // stream's whole dictionary.
  static constexpr size_t kSpareStreams = 2;
  // Sets aside the stream of `kept`, when it stopped inside its file, and forgets the rest.
  void SetStreamAside(uint32_t fileIndex, DecodedStretch& kept);
  // Drops the spare streams, and any stream made before, for a change of stored data.
  void DropSpareStreams();
  // Takes out the spare stream of the entry as it is stored now that a fetch from `start` goes
  // on with (the furthest one), or null. Each spare is taken by one reader only.
  std::unique_ptr<UnslicedStream> TakeSpareStream(const FileEntry& entry, uint32_t start);

  // Gives every AES-encrypted file of the pack stored bytes encrypted under `newKey` instead of the
  // current key. All or nothing: on failure every file keeps its old stored bytes.
  bool ReencryptAesFiles(IRWFilter* newKey);
  // Re-encrypts one sliced file slice by slice into new space; *old describes its old chain.
  bool ReencryptSliced(uint32_t fileIndex, IRWFilter* newKey, VFileSysBase::ReplacedData* old);
  // Gives an unsliced AES file new stored bytes encrypted under `newKey`, run by run into new
  // space (*old describes its old chain), after checking its stored form as a read does.
  bool ReencryptUnsliced(const FileEntry& entry, AESFilter* oldKey, AESFilter* newKey,
                         VFileSysBase::ReplacedData* old);
  // Checks the shape of an unsliced AES file's stored form as its whole decode checks it: true
  // with the number of zeros filling its last block in *padding; false with the code of the
  // whole decode in *shapeCode (48, 5), or with 0 there when reading that number failed (its
  // code set).
  bool CheckAesShape(const FileEntry& entry, uint8_t* padding, int32_t* shapeCode);
  // Table entries `from` to `to` (inclusive) of a sliced file, through the slice-table cache.
  // REQUIRES: from <= to < the slice count, and the whole table fits in the stored bytes.
  bool ReadSliceTable(const FileEntry& entry, uint32_t from, uint32_t to, Buffer* table);

  // The record of `handle` in openFiles_, or null. REQUIRES: handlesLock_ held.
  Record* Slot(uint32_t handle) {
    return handle < openFiles_.size() && openFiles_[handle] != nullptr ? &openFiles_[handle] : nullptr;
  }
  // Guards openFiles_ and spareRecords_: shared for lookups, exclusive for changes.
  TableLock handlesLock_;
  // Indexed by handle (the root hands out small numbers, reused first), null where none is open
  // here; grown as larger handles arrive, so that an open and a close allocate nothing.
  std::vector<Record> openFiles_;
  size_t openCount_ = 0;
  // Records of closed files that nothing referred to any more, made ready for the next opens.
  static constexpr size_t kSpareRecords = 16;
  std::vector<Record> spareRecords_;
  VFileSysBase engine_;
  RWFilterMgr filterMgr_;
  FileDataCache sliceTableCache_{kSliceTableCacheLimit};
  FileDataCache* dataCache_;
  IdAllocator* fsIdAllocator_;
  IdAllocator* handleAllocator_;
  ReadStatistics* stats_;
  uint8_t keyText_[32] = {};
  uint32_t keyLength_ = 0;
  uint32_t fsId_ = 0;
  bool loaded_ = false;
  // Slice cursors of the files read last, one per file index modulo the count.
  static constexpr uint32_t kCursorSlots = 16;
  platform::CriticalSection cursorLock_;  // guards cursors_
  SliceCursor cursors_[kCursorSlots];
  // The stream checks of unsliced zlib files by file index (see CheckStream). checksLock_ is a
  // leaf lock; a check's own lock is held for its decode, after the reading handle's readLock
  // and before the leaf locks.
  platform::CriticalSection checksLock_;  // guards streamChecks_
  std::map<uint32_t, std::shared_ptr<StreamCheck>> streamChecks_;
  // Counts the changes of stored data (every ForgetDecoded): a stream made before the last one
  // is never set aside or taken over, whatever its file's sizes.
  std::atomic<uint64_t> dataGeneration_{0};
  // Spare streams of closed files, oldest first. sparesLock_ is a leaf lock: a stream is moved
  // in or out under it, never decoded or freed.
  platform::CriticalSection sparesLock_;  // guards spareStreams_
  std::vector<SpareStream> spareStreams_;
};

}  // namespace kaz
