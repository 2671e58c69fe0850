// VFileSysBase: the pack engine. One object per open pack: it loads and validates the pack's
// tables, repairs a pack left half-modified, keeps a backup of the tables while the pack is open
// for writing, allocates space, writes and reads stored file bytes, writes the tables back, and
// creates new packs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io/kaz_io.h"
#include "kaz.h"
#include "pack/file_entry.h"
#include "pack/pack_format.h"
#include "pack/pack_path.h"
#include "pack/path_index.h"
#include "platform/file_lock.h"
#include "platform/thread.h"

namespace kaz {

class RWFilterMgr;

// Not thread-safe: every call comes under the root's lock. Not copyable. Failures return false or
// null, set the last-error code and (where the operation logs) write a "VFileSysBase::" line.
// Entries returned by FindEntry and GetEntry belong to the engine and stay valid until they are
// deleted or the pack is unloaded.
class VFileSysBase {
 public:
  // Where the engine gets native file access (a WindowsIO) and how it removes a file. Tests
  // substitute fault-injecting or crash-simulating versions; the defaults use the platform.
  using IOFactory = std::function<std::unique_ptr<KAZ_IO>()>;
  using FileRemover = std::function<bool(const std::u16string& path)>;

  VFileSysBase();
  // Unloads a loaded pack (writing its tables back as Unload does).
  ~VFileSysBase();
  VFileSysBase(const VFileSysBase&) = delete;
  VFileSysBase& operator=(const VFileSysBase&) = delete;

  // Opens the pack at `path` (a native path, or "archive.zip:entry" for a pack stored in a ZIP
  // archive, read only) with `filterMgr` (not owned; its AES filter decodes the descriptor
  // entries, so it must be keyed with the same key text). The key digest must match
  // keyText[0..keyLength) (else code 2). A pack whose dirty byte is set is first repaired from its
  // backup (success leaves code 26 set; failure is code 27). Writable: the tables are backed up
  // beside the pack (SessionBackupPathOf) before Load returns; a file there that is another
  // pack's backup is left alone and the load fails (23). On success *fileCount (may be null) is the number of
  // Name Table records, deleted names included, which bounds every file index. On failure the
  // engine is unloaded. A hostile pack is refused with a code (5, 16, 18-22, 29, 30, 60) in
  // bounded time; names with an empty, "." or ".." component, a NUL or a forward slash: code 20.
  // Tables that do not lie in the file are refused before any buffer is obtained for them (5).
  // Writable: a live chain outside the data area or sharing a block is refused (22), and free
  // blocks that overlap live data or each other are dropped. A loaded engine is unloaded first.
  bool Load(RWFilterMgr* filterMgr, const std::u16string& path, const uint8_t* keyText,
            uint32_t keyLength, bool readOnly, uint32_t* fileCount);

  // Writes the tables back if anything changed, clears the dirty byte, closes the pack and
  // removes the backup this load wrote. True when that all worked (or there was nothing to do);
  // the engine is unloaded in every case. Names are written with the bytes they were read with,
  // so a name that is not valid UTF-8 keeps its record. Tables that Load would refuse are not
  // written (false with Load's code). After a failed table write a pack marked in this load stays
  // marked and its backup stays, so the next Load repairs the pack to its state at this Load.
  bool Unload();

  bool IsLoaded() const { return loaded_; }
  bool IsReadOnly() const { return readOnly_; }

  // The entry of a path inside the pack ("\" is the root, "\dir\file"; ASCII case ignored), or
  // null with code 42.
  FileEntry* FindEntry(const std::u16string& path);
  // The entry of a file index, or null with code 42 (index out of range, or a deleted name).
  FileEntry* GetEntry(uint32_t fileIndex);
  // Whether the path names an entry. Sets no code.
  bool Exists(const std::u16string& path) const;
  // The full path of an entry as the pack stores it (for a directory listing, the last component
  // is the child's name). REQUIRES: `entry` is an entry of this engine.
  std::u16string PathOf(const FileEntry& entry) const { return slots_[entry.index].name.str(); }
  // The number of name slots (the file count of Load plus the entries created since).
  uint32_t NameCount() const { return static_cast<uint32_t>(slots_.size()); }

  // Fills `info` from the header and free list of the pack at `path` without loading it (through
  // a fresh native file access; a pack inside a ZIP archive cannot be summarised this way). False
  // with the code of the failing step (4, 5, 7, 16, 22, 34). Works whether or not a pack is loaded.
  bool ReadPackInfo(const std::u16string& path, PackInfo* info);

  // Adds an entry: a directory (isDirectory), else a plain file (filterType 0) or a filtered one;
  // it holds no data yet. Only the tables in memory change. Codes: 29 parent missing, 30 parent is
  // a file, 61 the root as a file, 23 exists, 1 a name the pack cannot hold (see IsValidPackName;
  // also a name with an unpaired surrogate, which UTF-8 cannot carry), 60 a name of more than 510
  // UTF-8 bytes, 66 read-only or no pack loaded.
  bool CreateFile(const std::u16string& path, bool isDirectory, uint8_t filterType, uint32_t sliceSize);

  // Removes an entry; its name stays in the Name Table (indices are never reused) and its blocks
  // become free only when the tables are written, so a repair still finds its data. Codes: 31 the
  // root, 42 no entry or no parent, 32 a directory with children, 5/7/22 its chain cannot be
  // read (nothing changed), 66 read-only or no pack loaded.
  bool DeleteFile(const std::u16string& path);

  // Stores a file's bytes (`storedSize` bytes at `bytes`, already encoded by the caller) in a
  // new chain of blocks, taken from the front of the free list and then at the end of the data
  // area, and records storedSize and contentSize. A file is written once. Marks the pack first.
  // Codes: 42 no entry, 61 a directory, 33 already written, 6/7 a write failed (the entry stays
  // without data and the space taken goes back to the free list and the end of the data area),
  // 66 read-only or not loaded.
  // storedSize 0 changes nothing and succeeds.
  bool WriteFile(const std::u16string& path, const void* bytes, uint32_t storedSize, uint32_t contentSize);

  // What a file held before ReplaceFileData gave it new stored bytes: enough to release the old
  // chain once the change is final, or to undo the change.
  struct ReplacedData {
    uint64_t firstBlock = 0;
    uint32_t storedSize = 0;
    uint32_t contentSize = 0;
    std::deque<FreeBlock> blocks;
    // The chain a finished BeginReplaceFileData wrote, so that undoing it reads nothing.
    std::deque<FreeBlock> written;
  };
  // Gives a file new stored bytes in new space (as WriteFile does), keeping its file index. The
  // old chain stays untouched, so that the backup still describes the pack; its blocks are in
  // *old for CommitReplacedData or RevertReplacedData. Codes as WriteFile, plus 5/7/22 when the
  // old chain cannot be read (nothing changed then).
  bool ReplaceFileData(const std::u16string& path, const void* bytes, uint32_t storedSize,
                       uint32_t contentSize, ReplacedData* old);
  // Releases the old chain as a deletion releases it: its blocks join the free list when the tables
  // are written.
  void CommitReplacedData(ReplacedData* old);
  // Puts the old stored bytes back into the file's entry and releases the chain written by
  // ReplaceFileData instead (read from the pack unless BeginReplaceFileData recorded it).
  // REQUIRES: `old` came from ReplaceFileData or BeginReplaceFileData of this path.
  bool RevertReplacedData(const std::u16string& path, ReplacedData* old);

  // A file taken out of the tree while a new file is made at its path: its entry, kept whole
  // with its chain, until the new file is complete (ReleaseSetAside) or has failed
  // (RestoreSetAside).
  struct SetAsideFile {
    std::u16string path;
    std::unique_ptr<FileEntry> entry;  // null when nothing is set aside
    std::deque<FreeBlock> blocks;
  };
  // Takes the file at `path` out of the tree as DeleteFile does, but keeps its entry and leaves
  // its chain where it is; the path is then free for a new entry. Its chain is read first, so a
  // failure changes nothing. Codes: as DeleteFile, plus 61 a directory.
  bool SetAside(const std::u16string& path, SetAsideFile* aside);
  // The replacement is complete: the file set aside is deleted, its blocks released as a
  // deletion releases them.
  void ReleaseSetAside(SetAsideFile* aside);
  // The replacement failed: whatever entry stands at the path now is deleted and the file set
  // aside takes its place again, with its index, data and position in the tree. False with the
  // deletion's code when the new entry cannot be deleted (the file then stays set aside).
  bool RestoreSetAside(SetAsideFile* aside);

  // Deletes an entry this load created, which nothing refers to by its file index (no open
  // file, no recorded access): as DeleteFile, and when its name is the last one of the Name
  // Table, the name goes too, so that undoing a creation leaves the tables as they were.
  bool DiscardCreated(const std::u16string& path);

  // Stores a file's bytes in pieces, in the blocks WriteFile would take for the same bytes (the
  // same blocks, split and linked the same way), with bounded memory whatever the stored size:
  // BeginFileData, then AppendFileData as the bytes arrive (PatchFileData may overwrite bytes
  // already appended, e.g. a table at the front known only at the end), then FinishFileData,
  // which records storedSize and contentSize. Until then the entry holds no data. A failed call
  // ends the write and gives back the space it took, as AbortFileData does; the free list and
  // the end of the data area are changed only by FinishFileData. One file at a time: while a
  // write is open, BeginFileData, WriteFile and ReplaceFileData fail with code 33; Unload
  // aborts it. Codes: as WriteFile; 1 more than 2^32 - 1 stored bytes or a patch outside them;
  // 42 when the entry was deleted in the meantime.
  bool BeginFileData(const std::u16string& path);
  // As BeginFileData for a file that holds data, whose new stored bytes replace the old ones as
  // ReplaceFileData replaces them: the entry keeps its old bytes (readable) until
  // FinishFileData records the new ones; *old then describes the old chain for
  // CommitReplacedData or RevertReplacedData. Codes as ReplaceFileData.
  bool BeginReplaceFileData(const std::u16string& path, ReplacedData* old);
  bool AppendFileData(const void* bytes, uint32_t count);
  bool PatchFileData(uint32_t storedOffset, const void* bytes, uint32_t count);
  // Reads back `count` bytes already appended, from storedOffset on. Codes: 1 outside them, and
  // the read's (5, 7); a failed read ends the write as a failed append does.
  bool ReadFileData(uint32_t storedOffset, void* dest, uint32_t count);
  // Keeps only the first storedSize bytes appended, as if no more had been: the write goes on
  // in the block that holds the last of them, and the blocks after it are left to the free list
  // or the end of the data area as they were. Code 1 for more bytes than appended.
  bool TruncateFileData(uint32_t storedSize);
  bool FinishFileData(uint32_t contentSize);
  void AbortFileData();
  bool FileDataOpen() const { return stream_.open; }

  // Reads `count` raw stored bytes of a file, from `start`, into `destination` (count bytes of
  // room, not owned) by following its chain; *bytesRead (required) is the number delivered. True
  // only when all count bytes were read. Bytes past the stored size are not delivered. Codes:
  // 42 no entry, 22 a bad block header or a block outside the data area or one the chain has
  // already been through (the bytes before it are delivered), 5 a failed or short read.
  bool InternalReadFile(uint32_t fileIndex, uint32_t start, void* destination, uint32_t count,
                        uint32_t* bytesRead);

  // Writes a new, empty pack file of 156 bytes at `path` (absolute, native, missing parent
  // directories are created) with the geometry, pack type and key digest of `params` (defaults
  // already substituted: dataStart >= 156, keyLength 1 to 32) and a fresh UUID. Does not load it.
  // Codes: 1 bad parameters, 23 the file exists, 3 the parent or the file cannot be created,
  // 24 no UUID, 6 the header write failed (the partial file is removed).
  bool Create(const std::u16string& path, const PackCreateParams& params);

  // The pack header as loaded and changed since (zero when not loaded).
  const PackHeader& Header() const { return header_; }
  // Replaces the header's key digest (after the pack's key was changed); written with the
  // tables, re-encrypted under the filter manager's current key, at Unload.
  void SetKeyDigest(const uint8_t digest[16]);
  const std::u16string& PackPath() const { return packPath_; }

  // The free list in chain order, and the blocks released by deletions since Load.
  const std::deque<FreeBlock>& FreeBlocks() const { return freeBlocks_; }
  const std::deque<FreeBlock>& ReleasedBlocks() const { return releasedBlocks_; }

  // Whether a read-only Load also runs the layout check of a writable load, without writing:
  // each fault is logged (see CheckLayout), free blocks that are not free are left out of
  // FreeBlocks(), and the load succeeds. Off by default; takes effect for the next Load.
  void SetCheckLayoutReadOnly(bool on) { checkLayoutReadOnly_ = on; }

  // Test seams; pass empty functions to restore the defaults. Take effect for the next Load.
  void SetNativeIOFactory(IOFactory factory);
  void SetFileRemover(FileRemover remover);

 private:
  using PathMap = std::map<std::u16string_view, FileEntry*, PackPathLess>;

  std::unique_ptr<KAZ_IO> NewNativeIO() const;
  bool RemoveFile(const std::u16string& path) const;

  // Reading (vfile_sys_base_load.cpp).
  bool ReadHeader(KAZ_IO& io, IOHandle h, PackHeader* header) const;
  bool ReadHeaderOfFile(KAZ_IO& io, const std::u16string& path, PackHeader* header) const;
  bool ParseFDT(const uint8_t* data, uint32_t size);
  // Links the entries, given in path order, into the directory tree.
  bool BuildTree(const std::vector<FileEntry*>& ordered);
  bool ReadFreeChain(KAZ_IO& io, IOHandle h, const PackHeader& header, uint64_t fileSize,
                     std::deque<FreeBlock>* out) const;
  void Close(bool keepBackup);
  // Takes packLock_ on `path` for `operation` (a log prefix). False with code 65 and a log line
  // naming the pack when another engine, in this process or another, holds it; true when the
  // lock is taken, or when the system cannot lock the file (the open that follows reports why).
  bool LockPack(const std::u16string& path, const char16_t* operation);
  // The layout check (vfile_sys_base_layout.cpp) of the tables in memory against the pack at
  // handle_: every live chain lies in the data area and shares no byte with another or with
  // itself; free blocks that overlap live data or an earlier free block are dropped from the
  // list. Without `report` (a writable load, a repair) a faulty chain fails with code 22 and one
  // log line. With `report` (a read-only load asked for it) nothing fails but a read: each fault
  // is logged as a "布局检查:" line (see LogLayoutProblem) and the load goes on.
  bool CheckLayout(bool report);
  struct LayoutProblem {
    enum Kind {
      kBadChain,    // file `index`: its chain reaches `offset`, where no block of the pack can be
      kOverlap,     // the blocks of `index` at `offset` and of `otherIndex` at `otherOffset` share bytes
      kInside,      // file `index`: its chain reaches `offset` inside the block of `otherIndex` at `otherOffset`
      kFreeOnFile,  // the free block at `offset` reaches into the block of `otherIndex` at `otherOffset`
      kFreeOnFree,  // the free block at `offset` reaches into the free block at `otherOffset`
    } kind;
    uint32_t index;
    uint64_t offset;
    uint32_t otherIndex;
    uint64_t otherOffset;
  };
  // One line per fault: "VFileSysBase::Load() 布局检查: " followed by the kind ("chain",
  // "overlap", "inside", "free") and its facts as "file=<file index>", "offset=<decimal>" and
  // "free=<decimal>" words separated by single spaces, then the names for a reader.
  void LogLayoutProblem(const LayoutProblem& problem) const;

  // Backup and repair (vfile_sys_base_backup.cpp).
  // Writes the backup of the tables as loaded to SessionBackupPathOf, unless a file there is the
  // backup of another pack (code 23, nothing written).
  bool BackupTables(const uint8_t* fdt, uint32_t fdtSize, const uint8_t* names, uint32_t namesSize);
  // Writes the backup's header, tables and free chain into the pack. The backup is used only when
  // it is this pack's (FindOwnBackup), complete, its table sizes fit in the backup file, its
  // Name Table parses, its FDT decodes, its tables start within the pack, its free blocks lie
  // whole and apart in the data area and its chains pass CheckLayout; otherwise false, and pack
  // and backup are left as they were, byte for byte. A backup under the BackupPathOf name is
  // removed once the repair has succeeded.
  bool RepairFromBackup();
  // The backup of this pack: SessionBackupPathOf, else BackupPathOf, the first that is complete
  // and belongs to `pack` (BackupBelongsTo). A backup of another pack is logged and passed over.
  // Empty when there is none.
  std::u16string FindOwnBackup(const PackHeader& pack) const;
  static bool WriteFreeChain(KAZ_IO& io, IOHandle h, const std::deque<FreeBlock>& blocks);

  // Writing (vfile_sys_base_write.cpp).
  // Links the entry at `it` (just inserted into pathMap_) into the child list of `parent`, at
  // its place in path order.
  void LinkEntry(PathMap::iterator it, FileEntry* parent, const std::u16string& parentPath);
  // Takes `entry` out of the child list of `parent`.
  static void UnlinkEntry(FileEntry* entry, FileEntry* parent);
  // The entry of a file that may be given data: code 66 read-only or not loaded, 42 none, 61 a
  // directory.
  FileEntry* WritableFile(const std::u16string& path);
  // The writable entry of `path` with its chain and sizes noted in *old, before they are replaced;
  // null on failure (WritableFile's codes, or the chain's).
  FileEntry* NoteReplacedData(const std::u16string& path, ReplacedData* old);
  bool MarkDirty();
  bool WriteDirtyByte(uint8_t value);
  bool WriteTables();
  bool ReadChainBlocks(const FileEntry& entry, std::deque<FreeBlock>* blocks);
  struct ReadChain;
  // The known blocks of a file's chain, walked further until they cover `needed` stored bytes
  // (or the chain ends or breaks). Kept per file index and first block, so a file given new data
  // is walked anew. Safe while other threads read: a kept chain is never changed once published;
  // a walk extends a copy without chainLock_ held and publishes it when it covers more.
  std::shared_ptr<const ReadChain> ChainCovering(const FileEntry& entry, uint64_t needed);
  // Reads stored bytes [start, end) of a file whose whole stored size fits in its first block
  // (and in kSmallReadBytes with that block's header) with one positioned read of header and
  // payload together, without walking or keeping its chain. False when the file is not such a
  // file or anything about the read or the block is not as it should be: the caller then reads
  // it the ordinary way, which reports the fault.
  static constexpr uint32_t kSmallReadBytes = 4096;
  bool ReadWithinFirstBlock(const FileEntry& entry, uint32_t start, uint32_t end, uint8_t* dest);
  // Records a block of `chain` about to be added; false when it shares a byte with one before.
  bool AddChainExtent(ReadChain* chain, uint64_t offset, uint32_t unitCount) const;
  bool CheckBlock(uint64_t offset, uint32_t unitCount) const;

  // Writing in pieces (vfile_sys_base_stream.cpp).
  struct StreamBlock {
    uint64_t offset = 0;
    uint64_t start = 0;     // stored position of its first payload byte
    uint64_t capacity = 0;
  };
  struct DataStream {
    bool open = false;
    uint32_t fileIndex = 0;
    bool touched = false;     // a write to the pack was attempted
    bool replacing = false;   // the entry holds old stored bytes until the write finishes
    ReplacedData* replaced = nullptr;  // of a replacing write: gets the chain written
    std::vector<StreamBlock> done;  // blocks whose headers are written, in chain order
    size_t candidate = 0;     // index in freeBlocks_ of the current block, unless atEnd
    bool atEnd = false;       // the current block begins where the tables begin
    uint64_t offset = 0;      // the current block
    uint64_t capacity = 0;    // its capacity, if taken whole (unbounded at the end)
    uint64_t start = 0;       // stored position of its first payload byte
    uint64_t bytes = 0;       // payload bytes appended to it
    uint64_t flushed = 0;     // of which written to the pack; the rest are in `stage`
    std::vector<uint8_t> stage;
  };
  void OpenStream(const FileEntry& entry);
  bool StreamWrite(uint64_t offset, const void* bytes, uint32_t count);
  // Walks the appended bytes [storedOffset, storedOffset + count) of the open write in order:
  // onDisk(packOffset, done, n) for bytes in blocks on the disk, onStage(stagedBytes, done, n)
  // for those still held back, `done` counting the bytes walked before. A failing onDisk (or a
  // range outside what was appended, code 1) ends the write; no write open: code 1.
  template <typename OnDisk, typename OnStage>
  bool WalkFileData(uint32_t storedOffset, uint32_t count, OnDisk onDisk, OnStage onStage);
  bool StreamCloseBlock(uint32_t unitCount, uint64_t next);
  bool StreamFail();
  DataStream stream_;

  RWFilterMgr* filterMgr_ = nullptr;
  std::u16string packPath_;
  PackHeader header_;
  // The path lookup: an ordered map while loaded for writing (changes need the path order), the
  // smaller hash index while loaded read-only. The other one is empty.
  PathMap pathMap_;
  PathIndex pathIndex_;
  // The entries in path order, from ParseFDT to the end of the Load (for its layout check).
  std::vector<FileEntry*> loadOrder_;
  NameArena nameArena_;         // the units of the slots' names
  std::deque<NameSlot> slots_;  // a deque: names stay in place, the lookups refer to them
  bool loaded_ = false;
  bool readOnly_ = true;
  bool tablesModified_ = false;
  bool dirtyMarked_ = false;    // the dirty byte is 1 on disk (written and flushed)
  bool markAttempted_ = false;  // a write of the dirty byte was tried: it may be 1 on disk
  bool backupWritten_ = false;
  bool checkLayoutReadOnly_ = false;
  uint32_t loadedNames_ = 0;    // name slots read by Load; later ones were created since
  std::unique_ptr<KAZ_IO> io_;
  IOHandle handle_ = 0;
  // Held from the start of a writable Load to the end of its Close, and during the repair of a
  // read-only Load: a pack is changed by one engine at a time.
  platform::FileLock packLock_;
  std::deque<FreeBlock> freeBlocks_;
  std::deque<FreeBlock> releasedBlocks_;
  struct ReadChain {
    uint64_t firstBlock = 0;
    std::vector<FreeBlock> blocks;
    uint64_t covered = 0;     // payload bytes of `blocks`
    uint64_t next = 0;        // the block after them, 0 at the end of the chain
    int32_t brokenCode = 0;   // set when the block at `next` is not a block of this pack
    // begin -> end of `blocks`, kept once there are two: a chain that comes back to bytes it
    // has already covered is broken there.
    std::map<uint64_t, uint64_t> extents;
  };
  static constexpr size_t kMaxReadChains = 4096;
  // Guards readChains_ (the map, not the chains: they are immutable). A leaf lock, held for a
  // lookup or a store only.
  platform::CriticalSection chainLock_;
  std::unordered_map<uint32_t, std::shared_ptr<const ReadChain>> readChains_;
  IOFactory ioFactory_;
  FileRemover fileRemover_;

  // ---- Version-1 packs (vfile_sys_base_v1_fdt.cpp, vfile_sys_base_upgrade.cpp) ----
 public:
  // Fills `info` from the header of the version-1 pack at `path` (through a fresh native file
  // access): version 0, the pack kind's low 16 bits, the filter type of its files as packType,
  // customKey for AES-protected entries, unit size, data start 156, free bytes (unit size times
  // the free-unit count, at most 2^32 - 1), a zero UUID. Codes: 1 null info, 4, 5, 16, 34.
  bool ReadPackInfoV1(const std::u16string& path, PackInfo* info);

  // Converts the version-1 pack at `path` (native, not mounted anywhere) in place into a current
  // pack: block headers, header and tables are rewritten, file data stays where it is. Names are
  // UTF-16 with wideNames, else ANSI; keyText is the pack's key when its entries are AES-protected
  // (the new pack keeps it), otherwise ignored (the new pack gets the default key). `progress`
  // (may be null, not owned) hears 0 to 100 and one closing message. Everything is read and
  // checked before the first write. The bytes the conversion overwrites (header, block headers,
  // the stretch the new tables take) and the pack's size are then saved in the undo file
  // path + ".v1bak", flushed, before the pack changes; while it converts the pack carries a
  // version-2 header with its dirty byte set, cleared as the last step. A failed step puts the
  // saved bytes back; after a crash the next upgrade or Load of the path does (see
  // ResolveUpgradeLeftover), so the pack is either the finished upgrade or the version-1 pack
  // byte for byte. The undo file is removed once either is on disk. Only a failed flush of the
  // finishing byte can leave a false result with the finished pack. Refused before any write:
  // 1 a pack inside a ZIP archive, 4/5/16/34 not a version-1 pack, 35/36/37 bad entries, 38 an entry path that cannot
  // be formed (missing parent, parent a file, parent loop, empty/"."/".." name, NUL, slash or
  // backslash in a name, an unpaired surrogate in a wide name), 21 two entries with one path,
  // 60 a name over 511 bytes or a full path over 510 UTF-8 bytes, 18 a stored size beyond the
  // data area, 57/59/47/48/1 filter failures,
  // 24 no UUID, 23 a file at path + ".v1bak" that is not a leftover this upgrade can settle
  // (left alone; the log line names it and says what to do). After the first write:
  // 5/6/7 I/O, 39 a block that is not a version-1 block of its chain or lies outside the data
  // area. Works whether or not this engine has a pack loaded.
  bool UpgradeToVer2(UpgradeProgress* progress, const std::u16string& path, bool wideNames,
                     const uint8_t* keyText, uint32_t keyLength);

 private:
  // Reads the version-1 FDT of the open pack `h` described by `header` (unit size and offsets
  // checked by the caller) into `pathMap` and `slots`, emptied first: the root "\" as index 0,
  // then one entry per version-1 entry in table order, with full paths and current-format fields
  // (an FDT offset of 0: the root alone). keyText keys the AES filter of AES-protected entries.
  // False with a log line and the code (see UpgradeToVer2); the outputs are then unspecified.
  bool ReadFDTV1(const uint8_t* keyText, uint32_t keyLength, KAZ_IO& io, IOHandle h,
                 const struct V1Header& header, bool wideNames, PathMap* pathMap,
                 std::deque<NameSlot>* slots) const;

  // The undo file of an upgrade (vfile_sys_base_upgrade_undo.cpp).
 public:
  // Settles what an earlier upgrade of `path` left at path + ".v1bak": an undo file still being
  // written (the pack was not touched yet) is removed; a complete one is removed when the pack
  // carries the finished header it records, else, when the pack carries the saved version-1
  // header or the converting one, its bytes are put back first, so the pack is the version-1
  // pack again; a file whose bytes begin the pack (a copy of the version-1 pack as earlier
  // versions of this library made, whole or cut short) is removed. True when nothing is left.
  // Anything else stays, with a log line (prefixed with `caller`) that names the file and says
  // what to do: a damaged undo file, one of another pack, a copy that differs from the pack, a
  // file that is not the upgrade's; forUpgrade: false with 23 (the upgrade needs the name), else
  // true (a load goes on without it). A failed restore: false with the code of its I/O (the undo
  // file stays for the next try). Touches nothing when no file is there.
  bool ResolveUpgradeLeftover(const std::u16string& path, bool forUpgrade, const char16_t* caller);
  // Whether a file of an upgrade (its undo file) lies beside the pack at `path`.
  static bool HasUpgradeLeftover(const std::u16string& path);
  // The 156-byte version-1 header a pack will get back from an interrupted upgrade's undo file
  // (complete and sound, pack not finished): true and *v1Header filled. Changes nothing.
  bool PendingUpgradeHeader(const std::u16string& path, uint8_t v1Header[156]);

 private:
  // A stretch of the pack the upgrade overwrites: saved in the undo file before the first write.
  struct UndoRange {
    uint64_t offset;
    uint32_t length;
  };
  // Writes the undo file `undoPath` (which must not exist) from the open pack `h`: the ranges'
  // current bytes (the first is the header), the pack's size and the finished header, flushed
  // and marked complete, its directory entry made durable. A failure removes it; false with the
  // code of the failing step.
  bool WriteUpgradeUndo(KAZ_IO& io, IOHandle h, const std::u16string& undoPath,
                        const std::vector<UndoRange>& ranges, uint64_t packSize,
                        const uint8_t finishedHeader[156]);
  // Puts the bytes saved in the complete undo file `undoPath` back into the pack `path` and
  // removes the undo file. False with the code of the failing step (the undo file then stays).
  bool UndoUpgrade(KAZ_IO& io, const std::u16string& path, const std::u16string& undoPath);
};

}  // namespace kaz
