// kaz upgrade PACK: a version-1 pack converted in place to the current format. The library saves
// the bytes it overwrites in PACK.v1bak while it converts and puts them back on failure, or at
// the next upgrade or load after a crash; --keep-backup keeps a whole copy of the tool's own.
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_text.h"
#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// Passes the library's upgrade callbacks to the tool's progress bar and messages. It holds
// references only, so the context and the path string must outlive it; in RunUpgrade both do, as
// the object is a local there.
class BarProgress : public UpgradeProgress {
 public:
  BarProgress(Context& ctx, const std::string& pack) : ctx_(ctx), pack_(pack) {}
  void OnUpgradeBegin() override { ctx_.progress().Start("upgrading", 100, false); }
  void OnUpgradeProgress(int32_t percent) override {
    // A negative percentage cast straight to uint64_t would become a huge number, -1 the largest
    // there is, so it is shown as 0.
    ctx_.progress().Update(percent < 0 ? 0u : static_cast<uint64_t>(percent));
  }
  void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) override {
    const std::string text = Utf16ToUtf8(FromHost(message));
    if (success) ctx_.Verbose(pack_ + ": " + text);
    else ctx_.Error(pack_, text);
  }

 private:
  Context& ctx_;
  const std::string& pack_;
};

bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
  sys::File in;
  std::string why;
  if (!in.OpenForReading(from, &why)) {
    *error = from + ": " + why;
    return false;
  }
  sys::File out;
  if (!out.Create(to, &why, &in)) {
    *error = to + ": " + why;
    return false;
  }
  std::vector<uint8_t> buffer(1u << 20);
  bool ok = true;
  for (;;) {
    size_t n = 0;
    if (!in.Read(buffer.data(), buffer.size(), &n, &why)) {
      *error = from + ": " + why;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!out.WriteAll(buffer.data(), n, &why)) {
      *error = to + ": " + why;
      ok = false;
      break;
    }
  }
  // Synced before success is reported, since the pack is overwritten next and this copy should be
  // on disk by then.
  if (ok && !out.Sync(&why)) {
    *error = to + ": " + why;
    ok = false;
  }
  // The file is closed in any case, but a failure to close is reported only when nothing failed
  // before, so the first reason is kept.
  if (!out.Close(&why) && ok) {
    *error = to + ": " + why;
    ok = false;
  }
  // A partial copy must not stay under the backup's name, where the next run would find it and
  // refuse to start.
  if (!ok) sys::RemoveFile(to);
  return ok;
}

}  // namespace

int RunUpgrade(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string path;
  if (!ctx.LibraryPath(pack, &path)) return kExitFailure;
  sys::PathStatus st;
  if (!sys::Status(pack, true, &st, nullptr) || !st.isRegular) {
    ctx.Error(pack, "not a pack file");
    return kExitFailure;
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const bool keep = ctx.args().Has("keep-backup");
  const std::string backup = pack + ".v1.bak";
  if (keep) {
    // Refusing here protects the older copy: a second run after a success would otherwise replace
    // the kept version-1 pack by the converted one.
    if (sys::Exists(backup)) {
      ctx.Error(backup, "exists already (left by an earlier upgrade?); move it away first");
      return kExitFailure;
    }
    std::string error;
    if (!CopyFile(pack, backup, &error)) {
      ctx.Error("", "cannot keep a copy of the pack: " + error);
      return kExitFailure;
    }
  }
  BarProgress progress(ctx, pack);
  const bool wide = ctx.args().Has("wide-names");
  const bool upgraded = (*root)->UpgradeToV2(ToHost(path), wide ? 1 : 0, key.Data(),
                                             static_cast<int32_t>(key.Length()), &progress);
  const int32_t code = root->LastError();
  ctx.progress().Finish();
  if (!upgraded) {
    ctx.LibraryError(pack, "cannot upgrade the pack", code);
    const std::string leftover = pack + ".v1bak";
    if (sys::Exists(leftover)) {
      ctx.Error(leftover, "left by an earlier or interrupted upgrade and kept, as it may be what puts the version-1 "
                          "pack back; run again with --verbose for the reason and what to do");
    }
    std::string why;
    // The whole copy taken before the call goes back over the pack. This uses the backup up, so a
    // later run with --keep-backup is not refused.
    if (keep && !sys::MoveOver(backup, pack, &why)) {
      ctx.Error(backup, "cannot put the old pack back: " + why);
    }
    return kExitFailure;
  }
  // The joined text is a temporary that lives until printf returns, so its c_str() may be passed.
  std::printf("%s: upgraded to format version 2%s\n", pack.c_str(),
              keep ? (", the old pack is kept as " + backup).c_str() : "");
  return kExitOk;
}

}  // namespace kaztool
