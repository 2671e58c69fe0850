// Copying files and trees between mounted roots.
#include <deque>

#include "api/kaz_helper.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "filters/rw_filter.h"
#include "fs/vfile_sys.h"

namespace kaz {

namespace {

// Copies one file or a whole directory tree from a mounted root to another, or to a separate place
// in the same root. CopyFiles checks both ends under the root lock, counts the files for the
// progress callback and walks the source breadth first, calling CopyFile for each entry. CopyFile
// creates directories or replaces files, then moves data either as stored bytes between two packs
// or as decoded content through a Buffer. A directory is queued only after its own copy succeeded,
// so parents exist before their children. A failure ends the walk and leaves earlier copies in
// place.
constexpr uint32_t kCopiedSliceSize = 0x400000;

bool IsDirectoryInfo(const FileInfo& info) { return (info.attributes & kAttrDirectory) != 0; }

// Creates `path` as a directory in `fs` with every missing ancestor.
bool MakeDirectories(IFileSys* fs, const std::u16string& path) {
  // Existence is tested here, not the kind of entry, so CopyFile reads the attributes again after
  // asking for a directory.
  if (fs->FileExists(path)) return true;
  // Recursion climbs to the nearest existing ancestor and creates on the way back, outermost
  // first. An empty parent is the top of the root and ends the climb.
  const std::u16string parent = ParentPath(path);
  if (!parent.empty() && !MakeDirectories(fs, parent)) return false;
  return fs->CreateFile(path, true, 0, 0);
}

// Reads the whole decoded content of a file through its own file system.
bool ReadWholeFile(IFileSys* fs, const std::u16string& path, Buffer* out) {
  // This handle comes straight from the file system and is not entered in openFiles_, so nothing
  // else will close it.
  const uint32_t handle = fs->OpenFile(path);
  if (handle == 0) return false;
  bool ok = false;
  const uint32_t size = fs->GetFileSize(handle);
  if (size != kInvalidFileSize && out->SetBufferSize(size)) {
    uint32_t read = 0;
    // An empty file succeeds without a read call. A short read counts as failure, so truncated
    // content is not passed on to the copy.
    ok = size == 0 || (fs->ReadFile(handle, out->Data(), size, &read) && read == size);
    if (ok) out->SetSize(size);
  }
  fs->CloseFile(handle);
  return ok;
}

}  // namespace

// Uses a queue instead of recursion. Directories are followed but not counted: a tree with two
// files and an empty subdirectory gives 2, in line with the files CopyFiles reports one by one.
uint32_t KAZHelper::CountFilesBelow(IFileSys* fs, const std::u16string& directory) {
  uint32_t count = 0;
  std::deque<std::u16string> queue{directory};
  while (!queue.empty()) {
    const std::u16string dir = queue.front();
    queue.pop_front();
    FileInfo info;
    IFileIterator* iterator = fs->FindFirstChild(dir, &info);
    // A null iterator is taken as a directory with nothing to list, and leaves nothing to close.
    if (iterator == nullptr) continue;
    do {
      if (IsDirectoryInfo(info)) {
        queue.push_back(JoinPath(dir, std::u16string(info.name)));
      } else {
        ++count;
      }
    } while (fs->FindNextChild(iterator, &info));
    fs->FindClose(iterator);
  }
  return count;
}

bool KAZHelper::CopyFiles(uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,
                          const KAZ_WCHAR* destPath, CopyProgress* progress) {
  // Held until return, so the progress callbacks run under the lock and the mount entries looked
  // up below stay in the table.
  platform::ScopedLock hold(rootLock_);
  const std::u16string src = RootRelativePath(sourcePath);
  const std::u16string dst = RootRelativePath(destPath);
  if (sourceId == 0 || destId == 0 || src.empty() || dst.empty()) {
    RefuseArgument(u"KAZHelper::CopyFiles() 无效的参数");
    return false;
  }
  // Within one root, a destination below the source would let the walk meet its own output again
  // and again. With equal paths, CopyFile would delete the file before reading it.
  if (sourceId == destId && (PathEqualsNoCase(dst, src) || IsSubPath(dst, src))) {
    LogError(u"KAZHelper::CopyFiles() 目标路径与源路径相同或为源路径的子路径，复制文件失败");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  MountEntry* source = FindMount(sourceId);
  MountEntry* dest = FindMount(destId);
  if (source == nullptr || dest == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (dest->readOnly) {
    LogError(u"KAZHelper::CopyFiles() 目标%s以只读方式打开，不能修改目标", dest->sourcePath.c_str());
    SetLastErrorCode(ReadOnlyRoot);
    return false;
  }
  IFileSys* fs = source->fileSystem.get();
  FileInfo info;
  if (!fs->GetFileInfo(src, &info)) {
    LogError(u"KAZHelper::CopyFiles() 源文件（目录）%s不存在，复制文件失败", src.c_str());
    return false;
  }
  const bool isDirectory = IsDirectoryInfo(info);
  const uint32_t total = isDirectory ? CountFilesBelow(fs, src) : 1;
  if (progress) progress->OnCopyBegin(static_cast<int32_t>(total));

  // For a file this is the whole job. For a directory it only creates the destination that the
  // walk below then fills.
  bool result = CopyFile(dst, sourceId, src, destId);
  if (!result) {
    LogError(u"KAZHelper::CopyFiles() 复制文件%s失败", src.c_str());
  } else if (!isDirectory) {
    if (progress) progress->OnCopyFile(1, reinterpret_cast<const KAZ_WCHAR*>(src.c_str()), info.size);
  } else {
    int32_t copied = 0;
    std::deque<std::u16string> queue{src};
    while (result && !queue.empty()) {
      const std::u16string dir = queue.front();
      queue.pop_front();
      // Carries the position below src over to dst: with src `data`, dst `backup` and dir the
      // folder `maps` in `data`, the counterpart is `maps` in `backup`.
      const std::u16string counterpart = JoinPath(dst, RelativeToMountPoint(src, dir));
      FileInfo child;
      IFileIterator* iterator = fs->FindFirstChild(dir, &child);
      if (iterator == nullptr) continue;
      do {
        const std::u16string name(child.name);
        const std::u16string childSource = JoinPath(dir, name);
        if (!CopyFile(JoinPath(counterpart, name), sourceId, childSource, destId)) {
          LogError(u"KAZHelper::CopyFiles() 复制文件%s失败", childSource.c_str());
          result = false;
          // Leaves the inner loop only, so the iterator is still closed; the false result then
          // ends the outer loop.
          break;
        }
        if (IsDirectoryInfo(child)) {
          queue.push_back(childSource);
        } else if (progress) {
          // Numbering starts at 1 and skips directories, so the last file of a complete copy
          // carries the total announced at the beginning.
          progress->OnCopyFile(++copied, reinterpret_cast<const KAZ_WCHAR*>(childSource.c_str()),
                               child.size);
        }
      } while (fs->FindNextChild(iterator, &child));
      fs->FindClose(iterator);
    }
  }
  // Follows OnCopyBegin on success and failure alike. The refusals further up return before either
  // callback.
  if (progress) progress->OnCopyEnd(result);
  return result;
}

// Copies one entry without its children; the caller holds rootLock_. Directories merge into
// existing ones, files replace existing files, and a clash of kinds fails. The destination path
// comes first but the destination ID last.
bool KAZHelper::CopyFile(const std::u16string& destPath, uint32_t sourceId,
                         const std::u16string& sourcePath, uint32_t destId) {
  MountEntry* source = FindMount(sourceId);
  MountEntry* dest = FindMount(destId);
  if (source == nullptr || dest == nullptr) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  IFileSys* from = source->fileSystem.get();
  IFileSys* to = dest->fileSystem.get();
  FileInfo info;
  if (!from->GetFileInfo(sourcePath, &info)) return false;

  FileInfo existing;
  if (IsDirectoryInfo(info)) {
    if (!MakeDirectories(to, destPath) || !to->GetFileInfo(destPath, &existing)) {
      LogError(u"KAZHelper::CopyFile() 在目标中创建目录%s失败", destPath.c_str());
      return false;
    }
    if (IsDirectoryInfo(existing)) return true;
    SetLastErrorCode(TargetIsFile);
    LogError(u"KAZHelper::CopyFile() 复制文件失败，目标路径%s已存在且为文件", destPath.c_str());
    return false;
  }
  if (to->GetFileInfo(destPath, &existing)) {
    if (IsDirectoryInfo(existing)) {
      SetLastErrorCode(TargetIsDirectory);
      LogError(u"KAZHelper::CopyFile() 复制文件失败，目标路径%s已存在且为目录", destPath.c_str());
      return false;
    }
    // The old file goes before the new one is written, so a later failure here does not bring the
    // earlier content back.
    if (!to->DeleteFile(destPath)) {
      LogError(u"KAZHelper::CopyFile() 文件%s在目标中已存在，删除文件失败", destPath.c_str());
      return false;
    }
  } else {
    const std::u16string parent = ParentPath(destPath);
    if (!parent.empty() && !MakeDirectories(to, parent)) {
      LogError(u"KAZHelper::CopyFile() 在目标中创建目录%s失败", parent.c_str());
      return false;
    }
  }

  VFileSys* fromPack = PackOf(source);
  VFileSys* toPack = PackOf(dest);
  uint8_t filter = 0;
  uint32_t slice = 0;
  // Between two packs or two plain directories the source's filter and slice size carry over,
  // which unchanged stored bytes depend on. From a directory into a pack, the pack's default
  // filter and kCopiedSliceSize apply. From a pack to a directory both stay 0.
  if ((fromPack != nullptr) == (toPack != nullptr)) {
    filter = info.filterType;
    slice = info.sliceSize;
  } else if (toPack != nullptr) {
    filter = toPack->DefaultFilterType();
    slice = kCopiedSliceSize;
  }
  if (!to->CreateFile(destPath, false, filter, slice)) {
    LogError(u"KAZHelper::CopyFile() 在目标中创建文件%s失败", destPath.c_str());
    return false;
  }
  if (info.size == 0) return true;

  // Stored bytes move unchanged between packs unless they are encrypted under another key:
  // those are decoded here and encrypted again under the destination's key.
  if (fromPack != nullptr && toPack != nullptr &&
      !(info.filterType == kFilterAes && !fromPack->HasSameKey(*toPack))) {
    Buffer stored;
    // Passed along with the stored bytes because their own length need not equal the decoded
    // length.
    uint32_t contentSize = 0;
    if (!fromPack->ReadStoredData(sourcePath, &stored, &contentSize)) {
      LogError(u"KAZHelper::CopyFile() 读取源中文件%s的raw data失败", sourcePath.c_str());
      return false;
    }
    if (!toPack->WriteStoredData(destPath, stored, contentSize)) {
      LogError(u"KAZHelper::CopyFile() 写文件%s的raw data到目标中失败", destPath.c_str());
      return false;
    }
    return true;
  }
  // Reached when at least one side is not a pack, or for AES files between packs with different
  // keys. The whole content is held in memory at once.
  Buffer content;
  if (!ReadWholeFile(from, sourcePath, &content)) {
    LogError(u"KAZHelper::CopyFile() 读取源中文件%s的数据失败", sourcePath.c_str());
    return false;
  }
  if (!to->WriteFile(destPath, content)) {
    LogError(u"KAZHelper::CopyFile() 写数据到目标中的文件%s失败", destPath.c_str());
    return false;
  }
  return true;
}

}  // namespace kaz
