// kaz record SEQFILE PACK PATH... and kaz reorder SEQFILE PACK...: recording the order in
// which files are opened, and rewriting packs so that their data lies in that order.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "host_text.h"
#include "pack_access.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

// The pack identities a sequence file lists. False when the file is not a complete sequence
// file (the library then gives its own reason).
bool ReadSequenceIdentities(const std::string& path, std::set<std::string>* ids) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "DATA", 4) != 0) return false;
  size_t at = 4;
  while (at < bytes.size()) {
    if (bytes.size() - at < 20) return false;
    const uint32_t count = bytes[at + 16] | (bytes[at + 17] << 8) | (bytes[at + 18] << 16) |
                           (static_cast<uint32_t>(bytes[at + 19]) << 24);
    if ((bytes.size() - at - 20) / 4 < count) return false;
    ids->insert(std::string(reinterpret_cast<const char*>(bytes.data() + at), 16));
    at += 20 + 4 * static_cast<size_t>(count);
  }
  return true;
}

bool ReadPathList(const std::string& file, std::vector<std::string>* paths) {
  std::ifstream in(std::filesystem::u8path(file));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(line);
  }
  return !in.bad();
}

}  // namespace

int RunRecord(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& seqFile = pos[0];
  const std::string& pack = pos[1];
  std::vector<std::string> userPaths(pos.begin() + 2, pos.end());
  if (ctx.args().Has("from") && !ReadPathList(ctx.args().Value("from"), &userPaths)) {
    ctx.Error(ctx.args().Value("from"), std::string("cannot read the path list: ") + std::strerror(errno));
    return kExitFailure;
  }
  if (userPaths.empty()) return ctx.Usage("no paths to open");
  std::vector<std::u16string> inners;
  for (const std::string& p : userPaths) {
    std::u16string inner;
    if (!PackPathFromUser(p, &inner)) return ctx.Usage("bad path inside the pack: '" + p + "'");
    inners.push_back(inner);
  }
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string seqPath;
  std::string error;
  if (!NativeToLibraryPath(seqFile, &seqPath, &error)) {
    ctx.Error(seqFile, error);
    return kExitFailure;
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  if (MountPack(ctx, *root, pack, key, true) == 0) return kExitFailure;

  uint32_t opened = 0;
  for (const std::u16string& inner : inners) {
    std::vector<PackEntry> entries;
    int32_t code = 0;
    if (!ListTree(*root, inner, &entries, &code)) {
      ctx.LibraryError(pack + ": " + DisplayPackPath(inner), "no such entry", code);
      return kExitFailure;
    }
    for (const PackEntry& e : entries) {
      if (e.IsDirectory()) continue;
      const uint32_t handle = (*root)->OpenFile(ToHost(HostPath(e.path)));
      if (handle == 0) {
        ctx.LibraryError(pack + ": " + DisplayPackPath(e.path), "cannot open", root->LastError());
        return kExitFailure;
      }
      (*root)->CloseFile(handle);
      ++opened;
    }
  }
  if (!(*root)->OutputSequenceFile(ToHost(seqPath))) {
    ctx.LibraryError(seqFile, "cannot write the sequence file", root->LastError());
    return kExitFailure;
  }
  std::printf("%s: recorded %u file openings of %s\n", seqFile.c_str(), opened, pack.c_str());
  return kExitOk;
}

int RunReorder(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& seqFile = pos[0];
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string seqPath;
  std::string error;
  if (!NativeToLibraryPath(seqFile, &seqPath, &error)) {
    ctx.Error(seqFile, error);
    return kExitFailure;
  }
  std::vector<SequencePackSpec> specs;
  for (size_t i = 1; i < pos.size(); ++i) {
    std::u16string path;
    if (!NativeToLibraryPath(pos[i], &path, &error)) {
      ctx.Error(pos[i], error);
      return kExitFailure;
    }
    if (path.size() >= 512) {
      ctx.Error(pos[i], "the path is longer than 511 characters");
      return kExitFailure;
    }
    SequencePackSpec commandSpec{};
    std::memcpy(commandSpec.packPath, path.data(), path.size() * sizeof(char16_t));
    if (!key.IsDefault()) std::memcpy(commandSpec.keyText, key.Data(), key.Length());
    commandSpec.keyLength = key.Length();
    specs.push_back(commandSpec);
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  std::set<std::string> recorded;
  const bool readable = ReadSequenceIdentities(seqFile, &recorded);

  ctx.progress().Start("reordering", specs.size(), false);
  uint32_t rewritten = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string& pack = pos[i + 1];
    PackInfo info{};
    if (!(*root)->GetKAZInfo(specs[i].packPath, &info)) {
      ctx.LibraryError(pack, "cannot read the pack's header", root->LastError());
      status = kExitFailure;
      ctx.progress().Update(i + 1);
      continue;
    }
    if (readable && recorded.count(std::string(reinterpret_cast<const char*>(info.uuid), 16)) == 0) {
      ctx.Error(pack, "the sequence file records nothing for this pack (uuid " + UuidText(info.uuid) + ")");
      status = kExitFailure;
      ctx.progress().Update(i + 1);
      continue;
    }
    // One pack per call, so that each pack's result and code are reported on their own.
    if (!ctx.library()->sequence(ToHost(seqPath), &specs[i], 1)) {
      ctx.LibraryError(pack, "cannot reorder the pack", root->LastError());
      status = kExitFailure;
    } else {
      ++rewritten;
    }
    ctx.progress().Update(i + 1);
  }
  ctx.progress().Finish();
  for (SequencePackSpec& commandSpec : specs) std::memset(commandSpec.keyText, 0, sizeof commandSpec.keyText);
  std::printf("%s: %u of %zu packs rewritten in recorded order\n", seqFile.c_str(), rewritten, specs.size());
  return status;
}

}  // namespace kaztool
