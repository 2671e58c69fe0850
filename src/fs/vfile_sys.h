// VFileSys: the file system over one pack (also a pack inside a ZIP archive).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cache/data_fetcher_io.h"
#include "cache/file_data_cache.h"
#include "filters/rw_filter_mgr.h"
#include "fs/id_allocator.h"
#include "fs/ifile_sys.h"
#include "fs/read_statistics.h"
#include "kaz.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

// Adds to the pack engine what the root needs: open files with positions, the key text, decoding
// on the read path (whole files or only the slices concerned, through the file data cache),
// encoding on the write path (whole, or cut into slices behind a slice table). The shared
// services are not owned; `dataCache` and `stats` may be null (temporary objects: nothing is
// cached or counted). No locks: used under the root lock.
class VFileSys : public IFileSys {
 public:
  static constexpr uint32_t kSliceTableCacheLimit = 0x100000;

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
  // Code 42 for an unknown index, 17 for a missing filter, the filter's code when decoding fails.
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

  VFileSysBase& EngineForTesting() { return engine_; }

 private:
  struct OpenFileRecord {
    std::u16string path;
    uint32_t fileIndex;
    uint32_t position;
  };
  class FileDataFetcherIO;
  class UnitTableFetcherIO;

  // Encodes `content` with `filter` as the stored form of a file of `sliceSize` (whole when 0,
  // else a slice table and the slices).
  bool EncodeContent(IRWFilter* filter, uint32_t sliceSize, const uint8_t* content, uint32_t size,
                     Buffer* stored);
  // Gives every AES-encrypted file of the pack stored bytes encrypted under `newKey` instead of the
  // current key. All or nothing: on failure every file keeps its old stored bytes.
  bool ReencryptAesFiles(IRWFilter* newKey);
  bool ReadSliceTable(const FileEntry& entry, Buffer* table);

  std::map<uint32_t, OpenFileRecord> openFiles_;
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
};

}  // namespace kaz
