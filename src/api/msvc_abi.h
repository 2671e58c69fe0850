// The root object as a host built with Microsoft's compiler sees it (32-bit Windows): a table of
// 33 __thiscall slots in front of an ordinary KAZHelper, and adapters that call such a host's
// CopyProgress and UpgradeProgress objects for KAZHelper's ordinary code.
#pragma once

// Marks a function a host built with Microsoft's compiler calls: that compiler keeps the stack
// aligned to 4 bytes, g++ assumes 16 inside, so such a function aligns it on entry.
#if defined(_WIN32) && defined(__i386__)
#define KAZ_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define KAZ_HOST_ENTRY
#endif

#if defined(_WIN32) && defined(__i386__)

#include <cstdint>

#include "kaz.h"

namespace kaz {

// A new root in Microsoft's layout, as CreateKAZ hands it out; null when memory is short.
KAZ* NewMsvcRoot();

// Destroys and frees `root` (from NewMsvcRoot) through its slot 0 with flags 1.
// REQUIRES: root != nullptr.
void DeleteMsvcRoot(KAZ* root);

// A host's CopyProgress in Microsoft's layout, seen as an ordinary CopyProgress: each operation
// calls the host object's slot 1, 2 or 3 with __thiscall. `Get` is null when the host passed null.
class MsvcCopyProgress final : public CopyProgress {
 public:
  explicit MsvcCopyProgress(void* host) : host_(host) {}
  MsvcCopyProgress(const MsvcCopyProgress&) = delete;
  MsvcCopyProgress& operator=(const MsvcCopyProgress&) = delete;

  CopyProgress* Get() { return host_ != nullptr ? this : nullptr; }
  void OnCopyBegin(int32_t totalFiles) override;
  void OnCopyFile(int32_t filesCopied, const KAZ_WCHAR* sourcePath, uint32_t size) override;
  void OnCopyEnd(bool result) override;

 private:
  void* host_;
};

// The same for a host's UpgradeProgress.
class MsvcUpgradeProgress final : public UpgradeProgress {
 public:
  explicit MsvcUpgradeProgress(void* host) : host_(host) {}
  MsvcUpgradeProgress(const MsvcUpgradeProgress&) = delete;
  MsvcUpgradeProgress& operator=(const MsvcUpgradeProgress&) = delete;

  UpgradeProgress* Get() { return host_ != nullptr ? this : nullptr; }
  void OnUpgradeBegin() override;
  void OnUpgradeProgress(int32_t percent) override;
  void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) override;

 private:
  void* host_;
};

}  // namespace kaz

#endif  // defined(_WIN32) && defined(__i386__)
