// Process-wide last-error code and the table of codes.
#pragma once

#include <cstdint>

namespace kaz {

// Every code the library sets. The numbers are part of the host interface (GetLastError).
enum ErrorCode : int32_t {
  Success = 0,
  InvalidArgument = 1,
  WrongKey = 2,
  CreateFailed = 3,
  OpenFailed = 4,
  ReadFailed = 5,
  WriteFailed = 6,
  SeekFailed = 7,
  TruncateFailed = 9,
  FlushFailed = 10,
  GetAttributesFailed = 11,
  DeleteFailed = 12,
  SetAttributesFailed = 13,
  CloseFailed = 14,
  NotSupported = 15,
  BadMagic = 16,
  NoSuchFilter = 17,
  BadFdtEntrySize = 18,
  FdtEntryCrc = 19,
  FdtNameMissing = 20,
  DuplicateName = 21,
  BadBlockTag = 22,
  AlreadyExists = 23,
  UuidFailed = 24,
  ZipWriteMode = 25,
  PackRepaired = 26,
  RepairFailed = 27,
  OutOfMemory = 28,
  NoParentDirectory = 29,
  ParentIsFile = 30,
  DeleteRoot = 31,
  DirectoryNotEmpty = 32,
  AlreadyAllocated = 33,
  WrongVersion = 34,
  V1HeadTag = 35,
  V1TailTag = 36,
  V1EntrySizeZero = 37,
  V1PathFailed = 38,
  V1BlockTag = 39,
  AlreadyInitialized = 40,
  NotInitialized = 41,
  NotFound = 42,
  ZipOpenFailed = 43,
  ZipEntryNotFound = 44,
  ZipEntryOpenFailed = 45,
  ZipEntryCompressed = 46,
  KeySetupFailed = 47,
  EmptyInput = 48,
  LzmaEncodeFailed = 49,
  LzmaDecodeFailed = 50,
  ZeroOutputSize = 51,
  LzmaSizeMismatch = 52,
  LzmaBadHeader = 53,
  ZlibBoundOverflow = 54,
  ZlibEncodeFailed = 55,
  ZlibDecodeFailed = 56,
  SeedFailed = 57,
  ScrambleDecodeFailed = 59,
  NameTooLong = 60,
  IsDirectory = 61,
  NotADirectory = 62,
  LoaderInitFailed = 63,
  LoaderUninitFailed = 64,
  MountConflict = 65,
  ReadOnlyRoot = 66,
  NotAPack = 67,
  FileSetParseFailed = 68,
  NoCurrentDirectory = 69,
  TargetIsDirectory = 70,
  TargetIsFile = 71,
};

// The one last-error variable of the process, shared by every root and by SequenceKAZ.
// It is 0 at load and keeps a code until the next store. Reads and writes are atomic
// (relaxed) so that concurrent hosts see some recent code without a data race.
int32_t GetLastErrorCode();
void SetLastErrorCode(int32_t code);

// The name of a code ("InvalidArgument"), or "Unknown" outside the table.
const char* ErrorCodeName(int32_t code);

}  // namespace kaz
