// KAZ: the named values of the host interface (kaz.h includes this header).
// Every name lives in a small namespace of its own, so `KazError::NotFound` and
// `KazAttribute::Directory` cannot clash with a host's names; the values are plain integers
// of the types the interface uses, so they compare and pass without casts.
#ifndef KAZ_PUBLIC_KAZ_CONSTANTS_H
#define KAZ_PUBLIC_KAZ_CONSTANTS_H

#include <stdint.h>

// The last-error codes that KAZ::GetLastError returns. A failed call leaves its code in one
// process-wide value (shared by every root and by SequenceKAZ, not per thread); successful
// calls as a rule leave the previous code in place. Codes 8 and 58 are never set.
namespace KazError {
enum Code : int32_t {
  Success = 0,               // no error
  InvalidArgument = 1,       // null, empty, too long or out-of-range argument; unknown ID or handle
  WrongKey = 2,              // the key does not match the pack
  CreateFailed = 3,          // a native file or directory could not be created
  OpenFailed = 4,            // an existing native file could not be opened
  ReadFailed = 5,            // a read failed or delivered fewer bytes than needed
  WriteFailed = 6,           // a write failed or wrote fewer bytes than asked
  SeekFailed = 7,            // moving a file position failed
  TruncateFailed = 9,        // setting the end of a native file failed
  FlushFailed = 10,          // flushing a native file failed
  GetAttributesFailed = 11,  // reading a native file's attributes failed
  DeleteFailed = 12,         // removing a native file or directory failed
  SetAttributesFailed = 13,  // changing a native file's attributes failed
  CloseFailed = 14,          // closing a native file or a file inside a ZIP archive failed
  NotSupported = 15,         // a pack inside a ZIP archive cannot do this (write, flush, ...)
  BadMagic = 16,             // the file is not a pack
  NoSuchFilter = 17,         // the pack has no filter of the asked type
  BadFdtEntrySize = 18,      // damaged pack: an entry of the file table has an invalid size
  FdtEntryCrc = 19,          // damaged pack: an entry of the file table fails its check
  FdtNameMissing = 20,       // damaged pack: an entry names a missing name
  DuplicateName = 21,        // damaged pack: two entries have the same name
  BadBlockTag = 22,          // damaged pack: a data block has no "data" tag
  AlreadyExists = 23,        // the pack or the file to create already exists
  UuidFailed = 24,           // a new pack identity could not be created
  ZipWriteMode = 25,         // a pack inside a ZIP archive was mounted writable
  PackRepaired = 26,         // an interrupted change was repaired at mount; the mount succeeded
  RepairFailed = 27,         // an interrupted change could not be repaired; the mount failed
  OutOfMemory = 28,          // a buffer could not be allocated
  NoParentDirectory = 29,    // the parent directory of the file to create does not exist
  ParentIsFile = 30,         // the parent of the file to create is a file
  DeleteRoot = 31,           // the root directory of a pack cannot be deleted
  DirectoryNotEmpty = 32,    // the directory to delete still has children
  AlreadyAllocated = 33,     // FillFile on a file that already holds data
  WrongVersion = 34,         // the pack's format version does not suit the operation
  V1HeadTag = 35,            // damaged version-1 pack (upgrade)
  V1TailTag = 36,            // damaged version-1 pack (upgrade)
  V1EntrySizeZero = 37,      // damaged version-1 pack (upgrade)
  V1PathFailed = 38,         // damaged version-1 pack (upgrade)
  V1BlockTag = 39,           // damaged version-1 pack (upgrade)
  AlreadyInitialized = 40,   // Init on an initialised root
  NotInitialized = 41,       // Uninit or Mount on a root that is not initialised
  NotFound = 42,             // no such file, directory, mount source, handle or file index
  ZipOpenFailed = 43,        // the ZIP archive could not be opened
  ZipEntryNotFound = 44,     // the pack is not in the ZIP archive
  ZipEntryOpenFailed = 45,   // the pack's entry in the ZIP archive could not be opened
  ZipEntryCompressed = 46,   // the pack's entry in the ZIP archive is compressed, not stored
  KeySetupFailed = 47,       // the AES key could not be set up
  EmptyInput = 48,           // a filter was given empty input or input of a length it cannot take
  LzmaEncodeFailed = 49,     // LZMA compression failed
  LzmaDecodeFailed = 50,     // LZMA decompression failed (damaged data or wrong key)
  ZeroOutputSize = 51,       // a filter was asked to decode into 0 bytes
  LzmaSizeMismatch = 52,     // an LZMA stream is larger than expected
  LzmaBadHeader = 53,        // an LZMA stream's header is unreadable
  ZlibBoundOverflow = 54,    // zlib's output bound could not be computed
  ZlibEncodeFailed = 55,     // zlib compression failed
  ZlibDecodeFailed = 56,     // zlib decompression failed (damaged data or wrong key)
  SeedFailed = 57,           // the legacy scramble filter could not select its seed
  ScrambleDecodeFailed = 59, // the legacy scramble filter met a value outside its table
  NameTooLong = 60,          // a name in the pack is longer than 511 bytes
  IsDirectory = 61,          // a file was required but the path names a directory
  NotADirectory = 62,        // the source of a directory mount is not a directory
  LoaderInitFailed = 63,     // the preload thread could not be started (Init)
  LoaderUninitFailed = 64,   // the preload thread could not be stopped (Uninit)
  MountConflict = 65,        // the source is already mounted writable, or at the same point, or
                             // another root or process holds the pack writable
  ReadOnlyRoot = 66,         // the root to change was mounted read-only
  NotAPack = 67,             // the operation needs a pack root, not a native directory
  FileSetParseFailed = 68,   // a file-set file could not be parsed
  NoCurrentDirectory = 69,   // the process's current directory could not be read
  TargetIsDirectory = 70,    // CopyFiles: a file was to be copied onto a directory
  TargetIsFile = 71,         // CopyFiles: a directory was to be copied onto a file
};
}  // namespace KazError

// The name of a last-error code as in KazError ("WrongKey" for 2); "Unused" for 8 and 58,
// "Unknown" for any other value outside the table. The result is a static string.
inline const char* KazErrorName(int32_t code) {
  static const char* const kNames[] = {
      "Success",            "InvalidArgument",    "WrongKey",           "CreateFailed",
      "OpenFailed",         "ReadFailed",         "WriteFailed",        "SeekFailed",
      "Unused",             "TruncateFailed",     "FlushFailed",        "GetAttributesFailed",
      "DeleteFailed",       "SetAttributesFailed", "CloseFailed",       "NotSupported",
      "BadMagic",           "NoSuchFilter",       "BadFdtEntrySize",    "FdtEntryCrc",
      "FdtNameMissing",     "DuplicateName",      "BadBlockTag",        "AlreadyExists",
      "UuidFailed",         "ZipWriteMode",       "PackRepaired",       "RepairFailed",
      "OutOfMemory",        "NoParentDirectory",  "ParentIsFile",       "DeleteRoot",
      "DirectoryNotEmpty",  "AlreadyAllocated",   "WrongVersion",       "V1HeadTag",
      "V1TailTag",          "V1EntrySizeZero",    "V1PathFailed",       "V1BlockTag",
      "AlreadyInitialized", "NotInitialized",     "NotFound",           "ZipOpenFailed",
      "ZipEntryNotFound",   "ZipEntryOpenFailed", "ZipEntryCompressed", "KeySetupFailed",
      "EmptyInput",         "LzmaEncodeFailed",   "LzmaDecodeFailed",   "ZeroOutputSize",
      "LzmaSizeMismatch",   "LzmaBadHeader",      "ZlibBoundOverflow",  "ZlibEncodeFailed",
      "ZlibDecodeFailed",   "SeedFailed",         "Unused",             "ScrambleDecodeFailed",
      "NameTooLong",        "IsDirectory",        "NotADirectory",      "LoaderInitFailed",
      "LoaderUninitFailed", "MountConflict",      "ReadOnlyRoot",       "NotAPack",
      "FileSetParseFailed", "NoCurrentDirectory", "TargetIsDirectory",  "TargetIsFile",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == KazError::TargetIsFile + 1,
                "one name per code");
  if (code < 0 || code > KazError::TargetIsFile) return "Unknown";
  return kNames[code];
}

// The filter-type argument of KAZ::CreateFile. Note the two different "none" values:
// CreateFile takes -1 for "no filter" and 0 for "the pack's default" (PackInfo.packType),
// while FileInfo.filterType reports what a file is stored with (KazFilter, 0 for none).
// Any other value is refused with InvalidArgument, whatever the root and also for directories;
// native-directory roots then ignore the value.
namespace KazCreateFilter {
enum Type : int32_t {
  None = -1,        // store the bytes as they are
  PackDefault = 0,  // the pack's default filter (PackCreateParams.packType at creation)
  Zlib = 1,
  Lzma = 2,
  Aes = 3,          // encrypted with the pack's key
};
}  // namespace KazCreateFilter

// What a file is stored with: FileInfo.filterType, and the default of a pack
// (PackCreateParams.packType and PackInfo.packType, which take None, Zlib or Lzma only).
namespace KazFilter {
enum Type : uint8_t {
  None = 0,
  Zlib = 1,
  Lzma = 2,
  Aes = 3,
};
}  // namespace KazFilter

// The origin argument of KAZ::SeekFile; any other value is refused with InvalidArgument.
namespace KazSeek {
enum Origin : uint32_t {
  Begin = 0,    // offset from the start of the file
  Current = 1,  // offset from the current position
  End = 2,      // offset from the end of the file
};
}  // namespace KazSeek

// Bits of FileInfo.attributes. An entry of a pack carries Directory, Normal (a file stored as it
// is) or Filtered (a file whose content passes through a filter); files of native directories
// carry the operating system's bits translated to ReadOnly, Hidden (Windows only: POSIX keeps no
// hidden bit), Directory, Archive and Normal.
namespace KazAttribute {
enum Bits : uint32_t {
  ReadOnly = 0x1,
  Hidden = 0x2,
  Directory = 0x10,
  Archive = 0x20,
  Normal = 0x80,
  Filtered = 0x800,
};
}  // namespace KazAttribute

// Flags ORed into the keyLength argument of KAZ::Mount, above the key's length.
// CheckLayout: for a pack mounted read-only, the load also runs the layout check of a writable
// load (every chain inside the data area, no two blocks sharing a byte, the free list sound)
// without writing anything; each fault is written as one diagnostic line
// "VFileSysBase::Load() 布局检查: <kind> <word>=<value>..." (kind "chain", "overlap", "inside"
// or "free"; words "file=<file index>", "offset=<byte offset>", "free=<byte offset>"), free
// blocks that are not free are left out of PackInfo.freeBytes, and the mount succeeds. A
// writable mount checks the layout anyway (and fails on a fault); directories ignore the flag.
namespace KazMountFlag {
constexpr uint32_t CheckLayout = 0x80000000u;
}  // namespace KazMountFlag

// Sizes and limits of the interface.
namespace KazLimit {
constexpr uint32_t MaxPath = 512;                 // characters of a path, without the terminator
constexpr uint32_t MaxKeyLength = 32;             // bytes of a pack key
constexpr uint32_t SliceAlignment = 4096;         // a slice size is 0 or a multiple of this
constexpr uint32_t DefaultCacheLimit = 52428800;  // bytes of decoded data a root caches (50 MiB)
constexpr uint32_t CopiedSliceSize = 4194304;     // slice size of a native file copied into a pack
constexpr uint32_t DefaultDataStart = 4096;       // PackCreateParams data start used for 0
constexpr uint32_t MinDataStart = 156;            // smallest PackCreateParams data start
constexpr uint32_t MaxFileSize = 2147483647;      // bytes of one file (sizes are signed 32-bit)
}  // namespace KazLimit

#endif  // KAZ_PUBLIC_KAZ_CONSTANTS_H
