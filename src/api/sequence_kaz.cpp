// The export that rewrites packs in recorded access order.
#include "foundation/error.h"
#include "kaz.h"

KAZ_EXPORT bool KAZ_CALL SequenceKAZ(const KAZ_WCHAR* sequenceFile, const SequencePackSpec* packs,
                                     uint32_t count) {
  (void)sequenceFile;
  (void)packs;
  (void)count;
  // Reordering is not available in this build: report it as an invalid request.
  kaz::SetLastErrorCode(kaz::InvalidArgument);
  return false;
}
