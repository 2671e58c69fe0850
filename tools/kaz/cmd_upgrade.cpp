// kaz upgrade PACK: a version-1 pack converted in place to the current format. The library keeps
// a copy of the old pack while it converts and puts it back on failure; --keep-backup keeps one
// of the tool's own afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pack_access.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// Passed to UpgradeToV2, which reports through it: percentages go to the progress bar, messages to
// the tool's output. It holds references to the context and the pack name, so both must outlive
// it.
class BarProgress : public UpgradeProgress {
 public:
  BarProgress(Context& ctx, const std::string& pack) : ctx_(ctx), pack_(pack) {}
  void OnUpgradeBegin() override { ctx_.progress().Start("upgrading", 100, false); }
  void OnUpgradeProgress(int32_t percent) override {
    // A negative percentage is raised to 0, because the cast would turn -1 into the largest 64-bit
    // value.
    ctx_.progress().Update(percent < 0 ? 0u : static_cast<uint64_t>(percent));
  }
  void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) override {
    const std::string text = Utf16ToUtf8(message);
    if (success) ctx_.Verbose(pack_ + ": " + text);
    else ctx_.Error(pack_, text);
  }

 private:
  Context& ctx_;
  const std::string& pack_;
};

// Copies content and permission bits. An existing target is truncated, so the caller must check
// for one first. On false `error` is set, and a target that had been opened is removed again.
bool CopyFile(const std::string& from, const std::string& to, std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = from + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  ::fstat(in, &st);
  // The mask keeps the permission bits and drops the file type; the process's umask still applies.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    *error = to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  std::vector<uint8_t> buffer(1u << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal is no failure and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take less than it was offered: of 1000 bytes the first call may store 600, and the
    // next starts at offset 600 with 400 left.
    while (off < n) {
      const ssize_t w = ::write(out, buffer.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as a failure too, since the loop would otherwise turn without advancing.
      if (w <= 0) {
        *error = to + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      off += w;
    }
    // The break above leaves only the inner loop; `ok` carries the failure out to this one.
    if (!ok) break;
  }
  // The copy is forced to disk before the caller lets the original be rewritten.
  if (ok && ::fsync(out) != 0) {
    *error = to + ": " + std::strerror(errno);
    ok = false;
  }
  // close can still report a write error. Testing `ok` keeps an earlier message from being
  // replaced.
  if (::close(out) != 0 && ok) {
    *error = to + ": " + std::strerror(errno);
    ok = false;
  }
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

int RunUpgrade(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string path;
  std::string error;
  if (!NativeToLibraryPath(pack, &path, &error)) {
    ctx.Error(pack, error);
    return kExitFailure;
  }
  struct stat st {};
  if (::stat(pack.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ctx.Error(pack, "not a pack file");
    return kExitFailure;
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  const bool keep = ctx.args().Has("keep-backup");
  const std::string backup = pack + ".v1.bak";
  if (keep) {
    // An older backup is never overwritten, as CopyFile would truncate it.
    if (::access(backup.c_str(), F_OK) == 0) {
      ctx.Error(backup, "exists already (left by an earlier upgrade?); move it away first");
      return kExitFailure;
    }
    // Has to happen before UpgradeToV2, which converts the pack in place.
    if (!CopyFile(pack, backup, &error)) {
      ctx.Error("", "cannot keep a copy of the pack: " + error);
      return kExitFailure;
    }
  }
  BarProgress progress(ctx, pack);
  const bool wide = ctx.args().Has("wide-names");
  const bool upgraded = (*root)->UpgradeToV2(path.c_str(), wide ? 1 : 0, key.Data(),
                                             static_cast<int32_t>(key.Length()), &progress);
  // Fetched right after the call, before later steps could change the library's last error.
  const int32_t code = root->LastError();
  ctx.progress().Finish();
  if (!upgraded) {
    ctx.LibraryError(pack, "cannot upgrade the pack", code);
    // The backup lies beside the pack, so the rename replaces the pack in one step and uses up the
    // backup. If it fails, the copy stays under its .v1.bak name.
    if (keep && ::rename(backup.c_str(), pack.c_str()) != 0) {
      ctx.Error(backup, std::string("cannot put the old pack back: ") + std::strerror(errno));
    }
    return kExitFailure;
  }
  std::printf("%s: upgraded to format version 2%s\n", pack.c_str(),
              keep ? (", the old pack is kept as " + backup).c_str() : "");
  return kExitOk;
}

}  // namespace kaztool
