// kaz rekey PACK: a new key for a pack.
#include <cstdio>

#include "pack_access.h"
#include "tool.h"

namespace kaztool {

int RunRekey(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  int status = kExitOk;
  PackKey oldKey, newKey;
  if (!ctx.Key(kPackKeySource, &oldKey, &status)) return status;
  if (!ctx.Key(kNewKeySource, &newKey, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const uint32_t id = MountPack(ctx, *root, pack, oldKey, false);
  if (id == 0) return kExitFailure;
  if (oldKey == newKey) {
    (*root)->Unmount(id);
    std::printf("%s: the key is unchanged\n", pack.c_str());
    return kExitOk;
  }
  // The library encrypts the descriptor table and the content of aes files anew.
  const bool changed = (*root)->UpdateKey(id, newKey.Data(), newKey.Length());
  if (!changed) ctx.LibraryError(pack, "cannot change the key", root->LastError());
  if (!(*root)->Unmount(id)) {
    ctx.LibraryError(pack, "cannot write the pack's tables", root->LastError());
    return kExitFailure;
  }
  if (!changed) return kExitFailure;
  std::printf("%s: key changed\n", pack.c_str());
  return kExitOk;
}

}  // namespace kaztool
