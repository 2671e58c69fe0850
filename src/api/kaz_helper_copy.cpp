// Copying files and trees between mounted roots.
#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "api/copy_pipeline.h"
#include "api/kaz_helper.h"
#include "foundation/host_text.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "filters/parallel_encoder.h"
#include "filters/rw_filter.h"
#include "fs/vfile_sys.h"
#include "fs/win_file_sys.h"
#include "fs/content_writer.h"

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

// Files up to this size are read whole and encoded ahead by the copy pipeline; larger ones are
// copied slice by slice (their slices still encoded on a pool of threads), so that no copy
// holds a whole large file.
constexpr uint32_t kPipelinedFileLimit = 4 * kCopiedSliceSize;

// A sliced file is read and encoded ahead only while it has fewer slices than this.
constexpr uint32_t kPipelinedSlices = 128;

// Content moves from one file system to another in pieces of this size.
constexpr uint32_t kCopyPiece = kCopiedSliceSize;

// Copies the decoded content of `from`'s file into `to`'s empty file a bounded piece at a time.
// *readFailed tells which side failed.
bool CopyContent(IFileSys* from, const std::u16string& sourcePath, IFileSys* to, const std::u16string& destPath,
                 bool* readFailed) {
  *readFailed = false;
  bool supported = true;
  const uint32_t handle = from->OpenFile(sourcePath);
  if (handle == 0) {
    *readFailed = true;
    return false;
  }
  const uint32_t size = from->GetFileSize(handle);
  std::unique_ptr<ContentWriter> writer;
  if (size != kInvalidFileSize) writer = OpenContentWriter(to, destPath, size, &supported);
  if (size == kInvalidFileSize || !supported) {
    from->CloseFile(handle);
    Buffer content;
    if (!ReadWholeFile(from, sourcePath, &content)) {
      *readFailed = true;
      return false;
    }
    return to->WriteFile(destPath, content);
  }
  bool ok = writer != nullptr;
  Buffer piece;
  if (ok) ok = piece.SetBufferSize(std::min(size, kCopyPiece));
  for (uint32_t at = 0; ok && at < size;) {
    const uint32_t n = std::min(size - at, kCopyPiece);
    uint32_t read = 0;
    const bool delivered = from->ReadFile(handle, piece.Data(), n, &read);
    if (!delivered || read != n) {
      if (delivered) SetLastErrorCode(ReadFailed);  // the file ended early
      *readFailed = true;
      ok = false;
      break;
    }
    ok = writer->Append(piece.Data(), n);
    at += n;
  }
  if (ok) ok = writer->Finish();
  from->CloseFile(handle);
  return ok;
}

// A child of a directory as a walk hands it on.
struct Child {
  std::u16string name;
  uint32_t size;
  bool isDirectory;
};

// Walks the tree below `top` breadth-first, in the order a copy takes it: `visit(dir, counterpart,
// child)` for each child of each directory, in name order (UTF-16 code units), so that a copy
// lays out its files alike whatever order the file system lists them in; `counterpart` is the
// directory that corresponds to `dir` below `dest` (built once per directory); directories are
// entered after their parent is done. A visit that returns false ends the walk, which then
// returns false.
template <typename Visit>
bool WalkBelow(IFileSys* fs, const std::u16string& top, const std::u16string& dest, Visit visit) {
  std::deque<std::pair<std::u16string, std::u16string>> queue;
  queue.emplace_back(top, JoinPath(dest, RelativeToMountPoint(top, top)));
  std::vector<Child> children;
  while (!queue.empty()) {
    const auto [dir, counterpart] = queue.front();
    queue.pop_front();
    children.clear();
    FileInfo info;
    IFileIterator* iterator = fs->FindFirstChild(dir, &info);
    if (iterator == nullptr) continue;
    do {
      children.push_back({FromHostText(info.name), info.size, IsDirectoryInfo(info)});
    } while (fs->FindNextChild(iterator, &info));
    fs->FindClose(iterator);
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    for (const Child& child : children) {
      if (!visit(dir, counterpart, child)) return false;
      if (child.isDirectory) queue.emplace_back(JoinPath(dir, child.name), JoinPath(counterpart, child.name));
    }
  }
  return true;
}

// The filter type and slice size that a copy from outside the pack gives the file at `path`
// of `pack`: those of an empty file that is there, else the pack's default filter in 4 MiB
// slices.
void CopiedSettings(VFileSys* pack, const std::u16string& path, uint8_t* filterType, uint32_t* sliceSize) {
  *filterType = pack->DefaultFilterType();
  *sliceSize = kCopiedSliceSize;
  FileInfo existing;
  if (pack->GetFileInfo(path, &existing) && !IsDirectoryInfo(existing) && existing.size == 0) {
    *filterType = existing.filterType;
    *sliceSize = existing.sliceSize;
  }
}

}  // namespace

uint32_t KAZHelper::CountFilesBelow(IFileSys* fs, const std::u16string& directory) {
  uint32_t count = 0;
  WalkBelow(fs, directory, directory,
            [&count](const std::u16string&, const std::u16string&, const Child& child) {
    if (!child.isDirectory) ++count;
    return true;
  });
  return count;
}

bool KAZHelper::CopyFiles(uint32_t sourceId, const KAZ_WCHAR* sourcePath, uint32_t destId,
                          const KAZ_WCHAR* destPath, CopyProgress* progress) {
  RootHold hold(this);
  const std::u16string src = RootRelativePath(sourcePath);
  const std::u16string dst = RootRelativePath(destPath);
  if (sourceId == 0 || destId == 0 || src.empty() || dst.empty()) {
    RefuseArgument(u"KAZHelper::CopyFiles() 无效的参数");
    return false;
  }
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
  ExcludeReads(dest);
  IFileSys* fs = source->fileSystem.get();
  FileInfo info;
  if (!fs->GetFileInfo(src, &info)) {
    LogError(u"KAZHelper::CopyFiles() 源文件（目录）%s不存在，复制文件失败", src.c_str());
    return false;
  }
  const bool isDirectory = IsDirectoryInfo(info);
  const uint32_t total = isDirectory ? CountFilesBelow(fs, src) : 1;
  if (progress) progress->OnCopyBegin(static_cast<int32_t>(total));

  // Into a pack: the files stored through a compression filter are read and encoded ahead on a
  // pool of threads while this thread stores them in the serial order.
  const uint32_t threads = PackOf(source) == nullptr && PackOf(dest) != nullptr ? EncodeThreadCount() : 1;
  if (threads > 1) {
    const bool copiedAll =
        CopyThroughPipeline(fs, src, dst, isDirectory, info, sourceId, destId, threads, progress);
    if (progress) progress->OnCopyEnd(copiedAll);
    return copiedAll;
  }

  bool result = CopyFile(dst, sourceId, src, destId);
  if (!result) {
    LogError(u"KAZHelper::CopyFiles() 复制文件%s失败", src.c_str());
  } else if (!isDirectory) {
    if (progress) progress->OnCopyFile(1, ToHostText(src).c_str(), info.size);
  } else {
    int32_t copied = 0;
    result = WalkBelow(fs, src, dst, [&](const std::u16string& dir, const std::u16string& counterpart,
                                         const Child& child) {
      const std::u16string& name = child.name;
      const std::u16string childSource = JoinPath(dir, name);
      const std::u16string childDest = JoinPath(counterpart, name);
      if (!CopyFile(childDest, sourceId, childSource, destId)) {
        LogError(u"KAZHelper::CopyFiles() 复制文件%s失败", childSource.c_str());
        return false;
      }
      if (!child.isDirectory && progress) {
        progress->OnCopyFile(++copied, ToHostText(childSource).c_str(), child.size);
      }
      return true;
    });
  }
  if (progress) progress->OnCopyEnd(result);
  return result;
}

bool KAZHelper::CopyThroughPipeline(IFileSys* fs, const std::u16string& src,
                                    const std::u16string& dst, bool isDirectory,
                                    const FileInfo& info, uint32_t sourceId, uint32_t destId,
                                    uint32_t threads, CopyProgress* progress) {
  VFileSys* toPack = PackOf(FindMount(destId));
  // The copy's steps in the order the serial walk takes them; the files with content stored
  // through a stateless filter feed the pipeline in that order, each with the settings its
  // destination gets.
  struct Step {
    std::u16string source;
    std::u16string dest;
    bool isDirectory;
    uint32_t size;
    bool pipelined;  // a file whose content the pipeline reads and encodes ahead
    uint8_t filterType;
    uint32_t sliceSize;
    IRWFilter* filter;
  };
  std::vector<Step> steps;
  const auto add = [&](std::u16string source, std::u16string dest, bool directory, uint32_t size) {
    Step step{std::move(source), std::move(dest), directory, size, false, 0, 0, nullptr};
    if (!directory && size != 0) {
      CopiedSettings(toPack, step.dest, &step.filterType, &step.sliceSize);
      if (step.filterType == kFilterZlib || step.filterType == kFilterLzma) {
        const bool fits = step.sliceSize == 0
                              ? size <= CopyPipeline::kMaxWholeFile
                              : size <= kPipelinedFileLimit && size / step.sliceSize < kPipelinedSlices;
        if (fits) step.filter = toPack->EncodingFilter(step.filterType);
        step.pipelined = step.filter != nullptr;
      }
    }
    steps.push_back(std::move(step));
  };
  if (!isDirectory) {
    add(src, dst, false, info.size);
  } else {
    WalkBelow(fs, src, dst, [&](const std::u16string& dir, const std::u16string& counterpart,
                                const Child& child) {
      add(JoinPath(dir, child.name), JoinPath(counterpart, child.name), child.isDirectory, child.size);
      return true;
    });
  }
  std::vector<CopyPipeline::SourceFile> sources;
  for (const Step& step : steps) {
    if (step.pipelined) {
      sources.push_back({step.source, step.size, step.filter, step.sliceSize});
    }
  }
  std::unique_ptr<CopyPipeline> pipeline;
  if (!sources.empty()) pipeline = std::make_unique<CopyPipeline>(fs, threads, std::move(sources));

  int32_t copied = 0;
  for (const Step& step : steps) {
    PreparedContent prepared;
    PreparedContent* content = nullptr;
    if (step.pipelined) {
      prepared.ok = pipeline->Next(&prepared.stored, &prepared.contentSize, &prepared.readFailed);
      prepared.code = prepared.ok ? 0 : GetLastErrorCode();
      prepared.filterType = step.filterType;
      prepared.sliceSize = step.sliceSize;
      content = &prepared;
    }
    if (!CopyFile(step.dest, sourceId, step.source, destId, content)) {
      LogError(u"KAZHelper::CopyFiles() 复制文件%s失败", step.source.c_str());
      return false;
    }
    if (!step.isDirectory && progress) {
      progress->OnCopyFile(++copied, ToHostText(step.source).c_str(), step.size);
    }
  }
  return true;
}

bool KAZHelper::CopyFile(const std::u16string& destPath, uint32_t sourceId,
                         const std::u16string& sourcePath, uint32_t destId,
                         PreparedContent* prepared) {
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
  if (!IsDirectoryInfo(info) && info.size > kMaxFileSize) {  // a native file beyond the interface
    SetLastErrorCode(OpenFailed);
    LogError(u"KAZHelper::CopyFile() 源中文件%s大于2GiB-1字节，不能复制", sourcePath.c_str());
    return false;
  }

  FileInfo existing;
  if (IsDirectoryInfo(info)) {
    const std::u16string made = HighestMissing(to, destPath);
    if (!MakeDirectories(to, destPath) || !to->GetFileInfo(destPath, &existing)) {
      LogError(u"KAZHelper::CopyFile() 在目标中创建目录%s失败", destPath.c_str());
      if (!made.empty()) UndoCreation(to, made, destPath);
      return false;
    }
    if (IsDirectoryInfo(existing)) return true;
    SetLastErrorCode(TargetIsFile);
    LogError(u"KAZHelper::CopyFile() 复制文件失败，目标路径%s已存在且为文件", destPath.c_str());
    return false;
  }

  // Until the new file is complete, a file it replaces in a pack stays whole, set aside, and
  // comes back if the copy fails; entries this copy creates are removed again then.
  VFileSys* fromPack = PackOf(source);
  VFileSys* toPack = PackOf(dest);
  VFileSysBase::SetAsideFile replaced;
  // A native file that is replaced stays whole too: the copy is written to a spare beside it,
  // which then takes its place in one atomic replace.
  WinFileSys* toNative = to->GetType() == kNativeFileSys ? static_cast<WinFileSys*>(to) : nullptr;
  std::u16string spare;
  std::u16string made;  // the topmost directory this copy creates
  bool intoEmpty = false;
  if (to->GetFileInfo(destPath, &existing)) {
    if (IsDirectoryInfo(existing)) {
      SetLastErrorCode(TargetIsDirectory);
      LogError(u"KAZHelper::CopyFile() 复制文件失败，目标路径%s已存在且为目录", destPath.c_str());
      return false;
    }
    // An empty file made ahead in the pack takes the content itself, with its own filter and
    // slice size; a failed write leaves it empty.
    intoEmpty = fromPack == nullptr && toPack != nullptr && existing.size == 0;
    const bool removed = intoEmpty || (toPack != nullptr    ? toPack->SetAside(destPath, &replaced)
                                       : toNative != nullptr ? toNative->CreateSpare(destPath, &spare)
                                                             : to->DeleteFile(destPath));
    if (!removed) {
      LogError(u"KAZHelper::CopyFile() 文件%s在目标中已存在，删除文件失败", destPath.c_str());
      return false;
    }
  } else {
    const std::u16string parent = ParentPath(destPath);
    if (!parent.empty()) made = HighestMissing(to, parent);
    if (!parent.empty() && !MakeDirectories(to, parent)) {
      LogError(u"KAZHelper::CopyFile() 在目标中创建目录%s失败", parent.c_str());
      if (!made.empty()) UndoCreation(to, made, parent);
      return false;
    }
  }

  uint8_t filter = 0;
  uint32_t slice = 0;
  if ((fromPack != nullptr) == (toPack != nullptr)) {
    filter = info.filterType;
    slice = info.sliceSize;
  } else if (toPack != nullptr) {
    filter = toPack->DefaultFilterType();
    slice = kCopiedSliceSize;
    if (intoEmpty) {
      filter = existing.filterType;
      slice = existing.sliceSize;
    }
  }
  // Content encoded ahead with other settings (a destination that changed since the copy
  // looked at it) is not used: the file is copied here.
  if (prepared != nullptr && (prepared->filterType != filter || prepared->sliceSize != slice)) prepared = nullptr;
  bool created = false;
  const std::u16string& written = spare.empty() ? destPath : spare;  // where the content goes
  const auto store = [&]() {
    if (!intoEmpty && spare.empty()) {
      if (!to->CreateFile(destPath, false, filter, slice)) {
        LogError(u"KAZHelper::CopyFile() 在目标中创建文件%s失败", destPath.c_str());
        return false;
      }
      created = true;
    }
    if (info.size == 0) return true;

    // Stored bytes move unchanged between packs unless they are encrypted under another key:
    // those are decoded here and encrypted again under the destination's key.
    if (fromPack != nullptr && toPack != nullptr &&
        !(info.filterType == kFilterAes && !fromPack->HasSameKey(*toPack))) {
      if (!toPack->CopyStoredData(*fromPack, sourcePath, destPath)) {
        LogError(u"KAZHelper::CopyFile() 写文件%s的raw data到目标中失败", destPath.c_str());
        return false;
      }
      return true;
    }
    if (prepared != nullptr && fromPack == nullptr && toPack != nullptr) {
      if (!prepared->ok) {
        SetLastErrorCode(prepared->code);
        if (prepared->readFailed) {
          LogError(u"KAZHelper::CopyFile() 读取源中文件%s的数据失败", sourcePath.c_str());
        } else {
          LogError(u"KAZHelper::CopyFile() 写数据到目标中的文件%s失败", destPath.c_str());
        }
        return false;
      }
      if (!toPack->WriteStoredData(destPath, prepared->stored, prepared->contentSize)) {
        LogError(u"KAZHelper::CopyFile() 写数据到目标中的文件%s失败", destPath.c_str());
        return false;
      }
      return true;
    }
    bool readFailed = false;
    if (!CopyContent(from, sourcePath, to, written, &readFailed)) {
      if (readFailed) {
        LogError(u"KAZHelper::CopyFile() 读取源中文件%s的数据失败", sourcePath.c_str());
      } else {
        LogError(u"KAZHelper::CopyFile() 写数据到目标中的文件%s失败", destPath.c_str());
      }
      return false;
    }
    return true;
  };
  if (store() && (spare.empty() || toNative->ReplaceWithSpare(spare, destPath))) {
    if (toPack != nullptr) toPack->ReleaseSetAside(&replaced);
    return true;
  }
  const int32_t code = GetLastErrorCode();
  if (!spare.empty()) toNative->DropSpare(spare);
  if (created) {
    if (toPack != nullptr) {
      toPack->DiscardCreated(destPath);
    } else {
      to->DeleteFile(destPath);
    }
  }
  if (replaced.entry != nullptr) toPack->RestoreSetAside(&replaced);
  if (!made.empty()) UndoCreation(to, made, ParentPath(destPath));
  SetLastErrorCode(code);
  return false;
}

std::u16string KAZHelper::HighestMissing(IFileSys* fs, const std::u16string& path) {
  std::u16string missing;
  for (std::u16string p = path; !p.empty() && !fs->FileExists(p); p = ParentPath(p)) missing = p;
  return missing;
}

void KAZHelper::UndoCreation(IFileSys* fs, const std::u16string& path, const std::u16string& deepest) {
  const int32_t code = GetLastErrorCode();
  if (VFileSys* pack = fs->GetType() == kPackFileSys ? static_cast<VFileSys*>(fs) : nullptr) {
    // Deepest first, the reverse of their creation, so that their names go too.
    for (std::u16string p = deepest; p.size() >= path.size() && pack->FileExists(p); p = ParentPath(p)) {
      if (!pack->DiscardCreated(p) || PathEqualsNoCase(p, path)) break;
    }
  } else if (fs->FileExists(path)) {
    DeleteTree(fs, path);
  }
  SetLastErrorCode(code);
}

}  // namespace kaz
