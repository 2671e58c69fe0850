// The export that rewrites packs in recorded access order.
#include <memory>
#include <new>
#include <vector>

#include "api/kaz_helper.h"
#include "api/msvc_abi.h"
#include "api/pack_rewriter.h"
#include "api/read_bin_file.h"
#include "foundation/host_text.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "kaz.h"
#include "platform/file.h"

namespace kaz {

namespace {

// The directory relative paths resolve against: the process's current directory, as a new root
// object takes it.
std::u16string CurrentWorkDirectory() {
  std::u16string current;
  if (GetCurrentDirectoryPath(&current)) {
    std::u16string normalized = NormalizeNativePath(current);
    // A directory that normalizes to an empty string falls through to the default, just as a
    // failed query does.
    if (!normalized.empty()) return normalized;
  }
  return platform::DefaultWorkDirectory();
}

// True means at least one pack was rewritten, not that all were: with three packs of which only
// the second succeeds, the result is still true.
bool SequencePacks(const KAZ_WCHAR* sequenceFile, const SequencePackSpec* packs, uint32_t count) {
  std::u16string text;
  std::u16string path;
  // Read once, so the sequence file, the root and the rewriter share one base even if the process
  // changes directory meanwhile.
  const std::u16string workDirectory = CurrentWorkDirectory();
  if (sequenceFile != nullptr && HostString(sequenceFile, kMaxPathUnits, &text)) {
    path = MakeAbsoluteNativePath(text, workDirectory);
  }
  // A null or unconvertible sequenceFile leaves `path` empty, so this one test covers both.
  if (path.empty() || packs == nullptr || count == 0) {
    LogError(u"SequenceKAZ() 无效参数");
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  std::vector<SequenceGroup> groups;
  if (!ReadBinFile(path, &groups)) return false;

  std::unique_ptr<KAZHelper> root(new (std::nothrow) KAZHelper());
  if (root == nullptr) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  if (!root->Init(KAZHelper::kDefaultCacheLimit)) return false;
  root->SetWorkDirectory(ToHostText(workDirectory).c_str());
  // Takes pointers to `root` and `groups`, so it is declared after them and destroyed first.
  PackRewriter rewriter(root.get(), &groups, workDirectory);
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (rewriter.Rewrite(packs[i])) any = true;
  }
  root->Uninit();
  return any;
}

}  // namespace

}  // namespace kaz

KAZ_EXPORT KAZ_HOST_ENTRY bool KAZ_CALL SequenceKAZ(const KAZ_WCHAR* sequenceFile, const SequencePackSpec* packs,
                                     uint32_t count) {
  // Strings and vectors report exhaustion by throwing; here that becomes the same false and
  // OutOfMemory as a failed root allocation.
  try {
    return kaz::SequencePacks(sequenceFile, packs, count);
  } catch (const std::bad_alloc&) {
    kaz::SetLastErrorCode(kaz::OutOfMemory);
    return false;
  }
}
