/*
 * Reads packs stored uncompressed inside ZIP archives as if they were files of their own. OpenFile
 * uses minizip, through the callbacks below, only to find where the entry's bytes lie; it then
 * opens the archive a second time as a native file and records that range in entries_. Later reads
 * and seeks bypass minizip and add dataOffset to a position counted within the entry. ReadFile and
 * SeekFile share that position and the synced flag, which tells whether the native file stands at
 * the matching place, while ReadFileAt uses neither. The native handle itself is the IOHandle that
 * Find looks up.
 */
#include "io/zip_io.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdint>

#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"

namespace kaz {
namespace {

// The longest pack path, in bytes of the ANSI code page (a 512-byte buffer with its terminator).
constexpr size_t kMaxAnsiPathBytes = 511;
// minizip's case-insensitive name comparison (folds ASCII letters only).
constexpr int kCaseInsensitive = 2;

// minizip reads the archive through these callbacks, so the archive is opened like every other
// native file. The stream is a heap cell holding the native file and a sticky error flag.
struct ArchiveStream {
  // Owned by the cell: ArchiveClose closes it and then frees the cell.
  platform::NativeFile file;
  // Set by a failed read or tell and by a write; nothing clears it, and ArchiveError reports it to
  // minizip.
  bool failed;
};

voidpf ZCALLBACK ArchiveOpen(voidpf, const void* path, int mode) {
  if (path == nullptr || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  // `path` is the std::u16string whose address OpenFile gives to unzOpen2_64, not a char string;
  // minizip passes the pointer on untouched.
  platform::NativeFile f = platform::OpenNativeFile(*static_cast<const std::u16string*>(path), true,
                                                    false, platform::kNativeOpenExisting);
  if (f == platform::kNoNativeFile) return nullptr;
  return new ArchiveStream{f, false};
}

uLong ZCALLBACK ArchiveRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ArchiveStream*>(stream);
  uLong total = 0;
  // uLong may be wider than the platform's 32-bit counts.
  while (total < size) {
    // A request of 0x50000000 bytes goes out as 0x40000000 and then 0x10000000.
    uint32_t chunk = static_cast<uint32_t>(std::min<uLong>(size - total, 0x40000000u));
    uint32_t got = 0;
    if (!platform::ReadNativeFile(s->file, static_cast<uint8_t*>(buf) + total, chunk, &got)) {
      s->failed = true;
      break;
    }
    total += got;
    // Fewer bytes than asked for means the end of the archive, which is not an error.
    if (got < chunk) break;
  }
  return total;
}

uLong ZCALLBACK ArchiveWrite(voidpf, voidpf stream, const void*, uLong) {
  static_cast<ArchiveStream*>(stream)->failed = true;
  return 0;
}

ZPOS64_T ZCALLBACK ArchiveTell(voidpf, voidpf stream) {
  auto* s = static_cast<ArchiveStream*>(stream);
  int64_t pos = 0;
  if (!platform::SeekNativeFile(s->file, 0, platform::kNativeSeekCurrent, &pos)) {
    s->failed = true;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(pos);
}

long ZCALLBACK ArchiveSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ArchiveStream*>(stream);
  uint32_t method;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: method = platform::kNativeSeekBegin; break;
    case ZLIB_FILEFUNC_SEEK_CUR: method = platform::kNativeSeekCurrent; break;
    case ZLIB_FILEFUNC_SEEK_END: method = platform::kNativeSeekEnd; break;
    default: return -1;
  }
  // Offsets relative to the current position or the end arrive as two's complement.
  return platform::SeekNativeFile(s->file, static_cast<int64_t>(offset), method, nullptr) ? 0 : -1;
}

int ZCALLBACK ArchiveClose(voidpf, voidpf stream) {
  auto* s = static_cast<ArchiveStream*>(stream);
  bool ok = platform::CloseNativeFile(s->file);
  delete s;
  return ok ? 0 : -1;
}

int ZCALLBACK ArchiveError(voidpf, voidpf stream) { return static_cast<ArchiveStream*>(stream)->failed ? 1 : 0; }

zlib_filefunc64_def ArchiveFunctions() {
  zlib_filefunc64_def f;
  f.zopen64_file = ArchiveOpen;
  f.zread_file = ArchiveRead;
  f.zwrite_file = ArchiveWrite;
  f.ztell64_file = ArchiveTell;
  f.zseek64_file = ArchiveSeek;
  f.zclose_file = ArchiveClose;
  f.zerror_file = ArchiveError;
  f.opaque = nullptr;
  return f;
}

// The entry part of a pack path as a ZIP name: one separator after the colon dropped, every
// backslash a slash.
std::u16string ZipEntryName(const std::u16string& entry) {
  // Only one leading separator goes: "\packs\a.kaz" becomes "packs/a.kaz", while a second
  // separator would stay in the name.
  size_t start = (!entry.empty() && (entry[0] == u'\\' || entry[0] == u'/')) ? 1 : 0;
  std::u16string name = entry.substr(start);
  std::replace(name.begin(), name.end(), u'\\', u'/');
  return name;
}

void LogOpenFailure(const char16_t* format, const std::u16string& path) { LogError(format, path.c_str()); }

}  // namespace

// CloseFile removes the entry even when the native close fails, so the loop moves on to the next
// one.
ZIP_IO::~ZIP_IO() {
  while (!entries_.empty()) CloseFile(entries_.back().file);
}

// The result points into entries_ and holds only until an entry is added or removed.
ZIP_IO::Entry* ZIP_IO::Find(IOHandle h) {
  if (h == 0) return nullptr;
  for (Entry& e : entries_) {
    if (e.file == h) return &e;
  }
  return nullptr;
}

IOHandle ZIP_IO::OpenFile(const std::u16string& path, bool /*read*/, bool write, uint32_t disposition) {
  if (path.empty() || !HasArchiveMember(path) || write || disposition != kOpenExisting) return 0;
  std::string ansiPath = WideToAnsi(path);
  // The split is made on the wide text; the ANSI form decides whether the path is usable and
  // gives the entry name its bytes as stored in the archive.
  if (ansiPath.empty() || ansiPath.size() > kMaxAnsiPathBytes) {
    SetLastErrorCode(InvalidArgument);
    return 0;
  }
  // The last colon splits the path, so a drive colon stays with the archive: "C:\d\a.zip:p\b.kaz"
  // gives "C:\d\a.zip" and "p/b.kaz".
  const size_t colon = path.rfind(u':');
  const std::u16string archive = path.substr(0, colon);
  const std::string entryName = WideToAnsi(ZipEntryName(path.substr(colon + 1)));

  zlib_filefunc64_def functions = ArchiveFunctions();
  unzFile zip = unzOpen2_64(&archive, &functions);
  if (zip == nullptr) {
    SetLastErrorCode(ZipOpenFailed);
    LogOpenFailure(u"ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败%s: 打开ZIP文件失败", path);
    return 0;
  }

  platform::NativeFile file = platform::kNoNativeFile;
  uint64_t dataOffset = 0;
  uint64_t size = 0;
  unz_file_info64 info;
  // The failing branches leave `file` unset, so minizip's handle is closed in one place below
  // before the function returns 0.
  if (entryName.empty() || unzLocateFile(zip, entryName.c_str(), kCaseInsensitive) != UNZ_OK) {
    SetLastErrorCode(ZipEntryNotFound);
    LogOpenFailure(u"ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败%s: 在ZIP文件中查找KAZ包失败", path);
  } else if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
             unzOpenCurrentFile(zip) != UNZ_OK) {
    SetLastErrorCode(ZipEntryOpenFailed);
    LogOpenFailure(u"ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败%s: 打开ZIP中的KAZ文件失败", path);
  } else {
    // Reads go straight to the archive's bytes without inflating them, so only method 0 (stored)
    // can be served.
    if (info.compression_method != 0) {
      SetLastErrorCode(ZipEntryCompressed);
      LogOpenFailure(u"ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败%s: KAZ包在ZIP文件中必须为存储压缩", path);
    } else {
      // The entry must be open at this point: opening it checks the local header, whose length
      // varies, and so settles where the data starts. Nothing has been read from it yet, so this
      // is the offset of the first byte.
      dataOffset = unzGetCurrentFileZStreamPos64(zip);
      size = info.compressed_size;
      // A handle separate from minizip's, so it stays usable after unzClose.
      file = platform::OpenNativeFile(archive, true, false, platform::kNativeOpenExisting);
      if (file == platform::kNoNativeFile) {
        SetLastErrorCode(OpenFailed);
        LogOpenFailure(u"ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败%s: 以普通文件方式打开ZIP文件失败", path);
      } else if (!platform::SeekNativeFile(file, static_cast<int64_t>(dataOffset), platform::kNativeSeekBegin,
                                           nullptr)) {
        platform::CloseNativeFile(file);
        file = platform::kNoNativeFile;
      }
    }
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  if (file == platform::kNoNativeFile) return 0;
  // Position 0 and synced true agree with the seek to dataOffset made above.
  entries_.push_back(Entry{file, dataOffset, size, 0, true});
  return file;
}

bool ZIP_IO::ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  Entry* e = Find(h);
  if (e == nullptr || dest == nullptr || bytesRead == nullptr) return false;
  if (e->position >= e->size) return true;
  // Keeps the read inside the entry, since other archive data may follow it: with size 100 and
  // position 90, a count of 50 becomes 10.
  count = static_cast<uint32_t>(std::min<uint64_t>(count, e->size - e->position));
  // Only a failed read clears synced; the next read then seeks back to the recorded position,
  // which that failure did not advance.
  if (!e->synced) {
    if (!platform::SeekNativeFile(e->file, static_cast<int64_t>(e->dataOffset + e->position),
                                  platform::kNativeSeekBegin, nullptr)) {
      SetLastErrorCode(ReadFailed);
      return false;
    }
    e->synced = true;
  }
  uint32_t got = 0;
  bool ok = platform::ReadNativeFile(e->file, dest, count, &got);
  *bytesRead = got;
  if (!ok) {
    e->synced = false;  // the archive's position after a failed read is not known
    SetLastErrorCode(ReadFailed);
    return false;
  }
  // Advancing by `got`, not `count`, keeps position in step with the native file after a short
  // read.
  e->position += got;
  return true;
}

// Leaves position and synced alone, since the native call is given its own offset: with dataOffset
// 1000, offset 20 reads from 1020. An offset at or past the entry's end succeeds with 0 bytes.
bool ZIP_IO::ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count,
                        uint32_t* bytesRead) {
  *bytesRead = 0;
  const Entry* e = Find(h);
  if (e == nullptr || offset > static_cast<uint64_t>(INT64_MAX)) {
    SetLastErrorCode(SeekFailed);
    return false;
  }
  if (dest == nullptr) return false;
  if (offset >= e->size) return true;
  count = static_cast<uint32_t>(std::min<uint64_t>(count, e->size - offset));
  uint32_t got = 0;
  const bool ok = platform::ReadNativeFileAt(e->file, e->dataOffset + offset, dest, count, &got);
  *bytesRead = got;
  if (!ok) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  return true;
}

// OpenFile refuses write access, so no handle from this object could be written through.
bool ZIP_IO::WriteFile(IOHandle, const void*, uint32_t, uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  SetLastErrorCode(NotSupported);
  return false;
}

// Positions are relative to the entry: with size 100 and dataOffset 1000, a distance of -30 from
// the end returns 70 and moves the native file to 1070. A target past the end is accepted, and
// ReadFile then gives 0 bytes.
int64_t ZIP_IO::SeekFile(IOHandle h, int64_t distance, uint32_t method) {
  Entry* e = Find(h);
  if (e == nullptr || method > kSeekEnd) return -1;
  int64_t base = 0;
  if (method == kSeekCurrent) base = static_cast<int64_t>(e->position);
  if (method == kSeekEnd) base = static_cast<int64_t>(e->size);
  // Entry positions stay far below 2^63, so only a negative distance can leave the range below.
  if (distance < -base) return -1;
  const int64_t offset = static_cast<int64_t>(e->dataOffset);
  // The limit is checked by subtraction because base + distance + offset could itself overflow.
  if (distance > INT64_MAX - base - offset) {
    SetLastErrorCode(SeekFailed);
    return -1;
  }
  const int64_t target = base + distance;
  // Asking for the current position, as QueryFileSize does first, needs no native call while
  // synced; otherwise the seek below brings the two back in step.
  if (e->synced && static_cast<uint64_t>(target) == e->position) return target;
  if (!platform::SeekNativeFile(e->file, offset + target, platform::kNativeSeekBegin, nullptr)) {
    SetLastErrorCode(SeekFailed);
    return -1;
  }
  e->position = static_cast<uint64_t>(target);
  e->synced = true;
  return target;
}

bool ZIP_IO::CloseFile(IOHandle h) {
  Entry* e = Find(h);
  if (e == nullptr) return false;
  // Copied first, because erasing the entry leaves `e` invalid.
  platform::NativeFile file = e->file;
  // The native handle is released even when closing reports an error, so the entry goes too:
  // keeping it would close a reused handle later.
  entries_.erase(entries_.begin() + (e - entries_.data()));
  if (!platform::CloseNativeFile(file)) {
    SetLastErrorCode(CloseFailed);
    return false;
  }
  return true;
}

bool ZIP_IO::FlushFile(IOHandle) {
  SetLastErrorCode(NotSupported);
  return false;
}

bool ZIP_IO::TruncateFile(IOHandle) {
  SetLastErrorCode(NotSupported);
  return false;
}

// The path is not looked at, so this result says nothing about whether the entry exists.
uint32_t ZIP_IO::GetAttributes(const std::u16string&) {
  SetLastErrorCode(NotSupported);
  return kInvalidAttributes;
}

bool ZIP_IO::SetAttributes(const std::u16string&, uint32_t) {
  SetLastErrorCode(NotSupported);
  return false;
}

}  // namespace kaz
