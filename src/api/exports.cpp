// The four functions the library exports.
#include "api/kaz_helper.h"
#include "foundation/error.h"
#include "foundation/mem_pool.h"
#include "kaz.h"

KAZ_EXPORT KAZ* KAZ_CALL CreateKAZ() {
  // A failed allocation of the object gives the host null instead of an exception.
  return new (std::nothrow) kaz::KAZHelper();
}

KAZ_EXPORT bool KAZ_CALL ReleaseKAZ(KAZ* root) {
  if (root == nullptr) {
    kaz::SetLastErrorCode(kaz::InvalidArgument);
    return false;
  }
  // The destructor runs Uninit itself when the host has not done so.
  delete root;
  return true;
}

KAZ_EXPORT uint8_t KAZ_CALL SetUseMemPool(int32_t useMemPool) {
  return kaz::SetUseMemPoolSwitch(useMemPool);
}
