// The four functions the library exports.
#include "api/kaz_helper.h"
#include "api/msvc_abi.h"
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

KAZ_EXPORT KAZ_HOST_ENTRY uint8_t KAZ_CALL SetUseMemPool(int32_t useMemPool) {
  return kaz::SetUseMemPoolSwitch(useMemPool);
}

#if defined(_WIN32) && defined(__i386__)
// KAZ.dll exports these two under the names CreateKAZ and ReleaseKAZ (KAZ.def): the root they hand
// out and take back has the table of Microsoft's layout. Code linked with the library's static
// parts in-process keeps the ordinary CreateKAZ and ReleaseKAZ above.
extern "C" KAZ_HOST_ENTRY KAZ* KAZ_CALL CreateKAZForDll() { return kaz::NewMsvcRoot(); }

extern "C" KAZ_HOST_ENTRY bool KAZ_CALL ReleaseKAZForDll(KAZ* root) {
  if (root == nullptr) {
    kaz::SetLastErrorCode(kaz::InvalidArgument);
    return false;
  }
  kaz::DeleteMsvcRoot(root);
  return true;
}
#endif
