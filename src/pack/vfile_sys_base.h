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
  // beside the pack before Load returns. On success *fileCount (may be null) is the number of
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
  const std::u16string& PathOf(const FileEntry& entry) const { return slots_[entry.index].name; }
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
  // ReplaceFileData instead. REQUIRES: `old` came from ReplaceFileData of this path.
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
  bool BuildTree();
  bool ReadFreeChain(KAZ_IO& io, IOHandle h, const PackHeader& header, uint64_t fileSize,
                     std::deque<FreeBlock>* out) const;
  void Close(bool keepBackup);
  // For a writable load (vfile_sys_base_layout.cpp): every live chain lies in the data area and
  // shares no byte with another or with itself (else code 22, or the code of a failed read);
  // free blocks that overlap live data or an earlier free block are dropped from the list.
  bool CheckLayout();
  // For a repair (vfile_sys_base_layout.cpp): drops from `blocks` the free blocks that share a
  // byte with the live chains starting at `chains` (first block, stored size) in the pack `h`
  // laid out as `header` says. A chain is followed while its blocks are sound; its first unsound
  // block ends it. Only a failed read fails.
  struct ChainStart {
    uint64_t firstBlock;
    uint64_t storedSize;
  };
  bool DropFreeBlocksOnChains(IOHandle h, const PackHeader& header, const std::vector<ChainStart>& chains,
                              std::deque<FreeBlock>* blocks) const;

  // Backup and repair (vfile_sys_base_backup.cpp).
  bool BackupTables(const uint8_t* fdt, uint32_t fdtSize, const uint8_t* names, uint32_t namesSize);
  // Writes the backup's header, tables and free chain into the pack. The backup is used only when
  // it is complete, its table sizes fit in the backup file, its Name Table parses, its tables
  // start within the pack and its free blocks lie whole and apart in the data area; otherwise
  // false, and the pack is left as it was, byte for byte.
  bool RepairFromBackup();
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
  bool StreamCloseBlock(uint32_t unitCount, uint64_t next);
  bool StreamFail();
  DataStream stream_;

  RWFilterMgr* filterMgr_ = nullptr;
  std::u16string packPath_;
  PackHeader header_;
  PathMap pathMap_;
  std::deque<NameSlot> slots_;  // a deque: names stay in place, pathMap_ keys point into them
  bool loaded_ = false;
  bool readOnly_ = true;
  bool tablesModified_ = false;
  bool dirtyMarked_ = false;    // the dirty byte is 1 on disk (written and flushed)
  bool markAttempted_ = false;  // a write of the dirty byte was tried: it may be 1 on disk
  bool backupWritten_ = false;
  uint32_t loadedNames_ = 0;    // name slots read by Load; later ones were created since
  std::unique_ptr<KAZ_IO> io_;
  IOHandle handle_ = 0;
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
  // checked before the first write; the pack is then copied to path + ".v1bak", and if a later
  // step fails the copy is put back, so the file is either upgraded or left as it was (the copy
  // is kept only if putting it back fails). Refused before any write: 1 a pack inside a ZIP
  // archive, 4/5/16/34 not a version-1 pack, 35/36/37 bad entries, 38 an entry path that cannot
  // be formed (missing parent, parent a file, parent loop, empty/"."/".." name, NUL, slash or
  // backslash in a name, an unpaired surrogate in a wide name), 21 two entries with one path,
  // 60 a name over 511 bytes or a full path over 510 UTF-8 bytes, 18 a stored size beyond the
  // data area, 57/59/47/48/1 filter failures,
  // 24 no UUID, 23 a file at path + ".v1bak" already (it is left alone). After the first write:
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
};

}  // namespace kaz
