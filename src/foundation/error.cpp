// The process-wide last-error code.
#include "foundation/error.h"

#include <atomic>

namespace kaz {
namespace {

// Constant-initialised, so it is valid before any dynamic initialiser runs.
std::atomic<int32_t> lastError{0};

}  // namespace

// Another thread may store its own code between a failure and this read, so the result need not
// belong to the caller's last operation. Relaxed order also means that seeing a code says nothing
// about other memory written before it.
int32_t GetLastErrorCode() { return lastError.load(std::memory_order_relaxed); }

// Overwrites whatever code was there. Successful calls such as ZlibFilter::Encode do not store
// Success, so a code is meaningful only after a call has reported failure.
void SetLastErrorCode(int32_t code) { lastError.store(code, std::memory_order_relaxed); }

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* ErrorCodeName(int32_t code) {
  // The switch is over a plain int32_t, so compilers do not warn about a missing enumerator: a new
  // code without a case here comes out as "Unknown".
  switch (code) {
    case Success: return "Success";
    case InvalidArgument: return "InvalidArgument";
    case WrongKey: return "WrongKey";
    case CreateFailed: return "CreateFailed";
    case OpenFailed: return "OpenFailed";
    case ReadFailed: return "ReadFailed";
    case WriteFailed: return "WriteFailed";
    case SeekFailed: return "SeekFailed";
    // The numbering skips 8 between SeekFailed and this code, so 8 maps to "Unknown".
    case TruncateFailed: return "TruncateFailed";
    case FlushFailed: return "FlushFailed";
    case GetAttributesFailed: return "GetAttributesFailed";
    case DeleteFailed: return "DeleteFailed";
    case SetAttributesFailed: return "SetAttributesFailed";
    case CloseFailed: return "CloseFailed";
    case NotSupported: return "NotSupported";
    case BadMagic: return "BadMagic";
    case NoSuchFilter: return "NoSuchFilter";
    case BadFdtEntrySize: return "BadFdtEntrySize";
    case FdtEntryCrc: return "FdtEntryCrc";
    case FdtNameMissing: return "FdtNameMissing";
    case DuplicateName: return "DuplicateName";
    case BadBlockTag: return "BadBlockTag";
    case AlreadyExists: return "AlreadyExists";
    case UuidFailed: return "UuidFailed";
    case ZipWriteMode: return "ZipWriteMode";
    case PackRepaired: return "PackRepaired";
    case RepairFailed: return "RepairFailed";
    // Buffer::SetBufferSize stores this itself, so the filters return false without setting a code
    // of their own.
    case OutOfMemory: return "OutOfMemory";
    case NoParentDirectory: return "NoParentDirectory";
    case ParentIsFile: return "ParentIsFile";
    case DeleteRoot: return "DeleteRoot";
    case DirectoryNotEmpty: return "DirectoryNotEmpty";
    case AlreadyAllocated: return "AlreadyAllocated";
    case WrongVersion: return "WrongVersion";
    case V1HeadTag: return "V1HeadTag";
    case V1TailTag: return "V1TailTag";
    case V1EntrySizeZero: return "V1EntrySizeZero";
    case V1PathFailed: return "V1PathFailed";
    case V1BlockTag: return "V1BlockTag";
    case AlreadyInitialized: return "AlreadyInitialized";
    case NotInitialized: return "NotInitialized";
    case NotFound: return "NotFound";
    case ZipOpenFailed: return "ZipOpenFailed";
    case ZipEntryNotFound: return "ZipEntryNotFound";
    case ZipEntryOpenFailed: return "ZipEntryOpenFailed";
    case ZipEntryCompressed: return "ZipEntryCompressed";
    case KeySetupFailed: return "KeySetupFailed";
    case EmptyInput: return "EmptyInput";
    // Also covers a failed allocation of LZMAFilter::Encode's scratch block, which is not reported
    // as OutOfMemory.
    case LzmaEncodeFailed: return "LzmaEncodeFailed";
    case LzmaDecodeFailed: return "LzmaDecodeFailed";
    case ZeroOutputSize: return "ZeroOutputSize";
    case LzmaSizeMismatch: return "LzmaSizeMismatch";
    // Checked before LzmaSizeMismatch: a header announcing 0 bytes ends here, one announcing more
    // than expected ends there.
    case LzmaBadHeader: return "LzmaBadHeader";
    case ZlibBoundOverflow: return "ZlibBoundOverflow";
    case ZlibEncodeFailed: return "ZlibEncodeFailed";
    case ZlibDecodeFailed: return "ZlibDecodeFailed";
    case SeedFailed: return "SeedFailed";
    // 58 is unassigned, so the table jumps from 57 to 59 here.
    case ScrambleDecodeFailed: return "ScrambleDecodeFailed";
    case NameTooLong: return "NameTooLong";
    case IsDirectory: return "IsDirectory";
    case NotADirectory: return "NotADirectory";
    case LoaderInitFailed: return "LoaderInitFailed";
    case LoaderUninitFailed: return "LoaderUninitFailed";
    case MountConflict: return "MountConflict";
    case ReadOnlyRoot: return "ReadOnlyRoot";
    case NotAPack: return "NotAPack";
    case FileSetParseFailed: return "FileSetParseFailed";
    case NoCurrentDirectory: return "NoCurrentDirectory";
    case TargetIsDirectory: return "TargetIsDirectory";
    case TargetIsFile: return "TargetIsFile";
    // Reached by the gaps in the numbering, negative values and anything above 71.
    default: return "Unknown";
  }
}

}  // namespace kaz
