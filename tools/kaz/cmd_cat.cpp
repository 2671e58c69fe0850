// kaz cat PACK PATH: a file's content on standard output.
#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

// Streams one file of a pack to standard output. The path is checked and the key obtained before
// the pack is mounted read-only; the entry is then looked up, directories are refused, and
// ReadPackFile hands the content to a sink piece by piece, so the file is never held whole here.
int RunCat(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  std::u16string inner;
  if (!PackPathFromUser(ctx.positionals()[1], &inner)) {
    return ctx.Usage("bad path inside the pack: '" + ctx.positionals()[1] + "'");
  }
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  if (MountPack(ctx, *root, pack, key, true) == 0) return kExitFailure;

  const std::string shown = pack + ": " + DisplayPackPath(inner);
  PackEntry entry;
  int32_t code = 0;
  if (!GetPackEntry(*root, inner, &entry, &code)) {
    ctx.LibraryError(shown, "no such file in the pack", code);
    return kExitFailure;
  }
  if (entry.IsDirectory()) {
    ctx.Error(shown, "is a directory");
    return kExitFailure;
  }
  std::string writeError;
  // Returning false on a failed write ends the read; the reason is kept in writeError for the
  // message below.
  auto sink = [&](const uint8_t* data, uint32_t size) {
    return sys::WriteStdout(data, size, &writeError);
  };
  std::string what;
  if (!ReadPackFile(*root, entry, sink, &code, &what)) {
    // The code tells the failures apart: -1 is the sink's refusal, 0 a problem with no library
    // code to show, and other values are library errors.
    if (code == -1) ctx.Error("", "cannot write to standard output: " + writeError);
    else if (code == 0) ctx.Error(shown, what);
    else ctx.LibraryError(shown, what, code);
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace kaztool
