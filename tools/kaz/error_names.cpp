/*
 * Turns the library's numeric error codes into readable names for messages. ErrorCodeName looks
 * the code up in a table after checking its range, and CodeText puts number and name together.
 * Every int32_t value gets some text, so callers need no check of their own.
 */
#include "error_names.h"

namespace kaztool {

namespace {

// Indexed by code; codes 8 and 58 are not used by the library.
const char* const kNames[] = {
    "Success",             "InvalidArgument",     "WrongKey",            "CreateFailed",
    "OpenFailed",          "ReadFailed",          "WriteFailed",         "SeekFailed",
    nullptr,               "TruncateFailed",      "FlushFailed",         "GetAttributesFailed",
    "DeleteFailed",        "SetAttributesFailed", "CloseFailed",         "NotSupported",
    "BadMagic",            "NoSuchFilter",        "BadFdtEntrySize",     "FdtEntryCrc",
    "FdtNameMissing",      "DuplicateName",       "BadBlockTag",         "AlreadyExists",
    "UuidFailed",          "ZipWriteMode",        "PackRepaired",        "RepairFailed",
    "OutOfMemory",         "NoParentDirectory",   "ParentIsFile",        "DeleteRoot",
    "DirectoryNotEmpty",   "AlreadyAllocated",    "WrongVersion",        "V1HeadTag",
    "V1TailTag",           "V1EntrySizeZero",     "V1PathFailed",        "V1BlockTag",
    "AlreadyInitialized",  "NotInitialized",      "NotFound",            "ZipOpenFailed",
    "ZipEntryNotFound",    "ZipEntryOpenFailed",  "ZipEntryCompressed",  "KeySetupFailed",
    "EmptyInput",          "LzmaEncodeFailed",    "LzmaDecodeFailed",    "ZeroOutputSize",
    "LzmaSizeMismatch",    "LzmaBadHeader",       "ZlibBoundOverflow",   "ZlibEncodeFailed",
    "ZlibDecodeFailed",    "SeedFailed",          nullptr,               "ScrambleDecodeFailed",
    "NameTooLong",         "IsDirectory",         "NotADirectory",       "LoaderInitFailed",
    "LoaderUninitFailed",  "MountConflict",       "ReadOnlyRoot",        "NotAPack",
    "FileSetParseFailed",  "NoCurrentDirectory",  "TargetIsDirectory",   "TargetIsFile",
};

// Catches a name added or dropped, but not two that changed places. The null entries must stay, as
// they keep the later names at their codes.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 72, "one name per code 0..71");

}  // namespace

// Never returns null. The names are string literals, so the pointer stays valid and must not be
// freed.
const char* ErrorCodeName(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "Unknown";
  // Codes 8 and 58 end here as "Unused"; a null would be invalid in the string concatenation of
  // CodeText.
  return kNames[code] != nullptr ? kNames[code] : "Unused";
}

// 2 gives "code 2 WrongKey", and 72, just past the table, gives "code 72 Unknown".
std::string CodeText(int32_t code) { return "code " + std::to_string(code) + " " + ErrorCodeName(code); }

}  // namespace kaztool
