// kaz record SEQFILE PACK PATH..., kaz reorder SEQFILE PACK... and kaz compact PACK: recording
// the order in which files are opened, and rewriting packs so that their data lies in that order
// without free space.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "free_chain.h"
#include "host_text.h"
#include "pack_access.h"
#include "partial_file.h"
#include "system.h"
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
  // Each group is 16 identity bytes, a little-endian 32-bit count and that many 32-bit indices, so
  // a group with 3 indices takes 32 bytes. A file with nothing after DATA is complete and lists no
  // pack. On false, ids may already hold the groups read so far, so callers look at the result
  // first.
  while (at < bytes.size()) {
    if (bytes.size() - at < 20) return false;
    const uint32_t count = bytes[at + 16] | (bytes[at + 17] << 8) | (bytes[at + 18] << 16) |
                           (static_cast<uint32_t>(bytes[at + 19]) << 24);
    // Divides what is left instead of multiplying count, which could overflow where size_t has 32
    // bits. With 10 bytes left, 10 / 4 gives 2 whole indices, so a count of 3 is refused.
    if ((bytes.size() - at - 20) / 4 < count) return false;
    ids->insert(std::string(reinterpret_cast<const char*>(bytes.data() + at), 16));
    at += 20 + 4 * static_cast<size_t>(count);
  }
  return true;
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  // Lowest byte first, whatever the host's order: 0x01020304 becomes 04 03 02 01, as
  // ReadSequenceIdentities expects.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a sequence file of one group: the pack `uuid` with `indices` in that order.
bool WriteSequenceFile(const std::string& path, const uint8_t uuid[16], const std::vector<uint32_t>& indices,
                       std::string* error) {
  std::vector<uint8_t> bytes = {'D', 'A', 'T', 'A'};
  bytes.insert(bytes.end(), uuid, uuid + 16);
  PutLe32(&bytes, static_cast<uint32_t>(indices.size()));
  for (uint32_t index : indices) PutLe32(&bytes, index);
  sys::File out;
  // The chain stops at the first step that fails, with its reason in error. Close belongs to it
  // because a write can still fail there.
  return out.Create(path, error) && out.WriteAll(bytes.data(), bytes.size(), error) && out.Close(error);
}

bool ReadPathList(const std::string& file, std::vector<std::string>* paths) {
  std::ifstream in(std::filesystem::u8path(file));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Files with CR LF line ends leave a carriage return on each line, which would become part of
    // the path. It goes before the test for empty lines, so a line of CR LF alone counts as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(line);
  }
  // Reaching the end also sets the stream's fail bit, so only bad(), a real read error, means
  // failure.
  return !in.bad();
}

}  // namespace

// Opens the files for the sake of the library's own record of openings, then has that record
// written out. A failure on the way returns before OutputSequenceFile, so no sequence file is
// written for an incomplete run.
int RunRecord(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& seqFile = pos[0];
  const std::string& pack = pos[1];
  std::vector<std::string> userPaths(pos.begin() + 2, pos.end());
  if (ctx.args().Has("from") && !ReadPathList(ctx.args().Value("from"), &userPaths)) {
    ctx.Error(ctx.args().Value("from"), std::string("cannot read the path list: ") + std::strerror(errno));
    return kExitFailure;
  }
  // The command table lets record pass with no PATH because --from may bring them, so an empty
  // list is caught here.
  if (userPaths.empty()) return ctx.Usage("no paths to open");
  std::vector<std::u16string> inners;
  for (const std::string& p : userPaths) {
    std::u16string inner;
    // All paths are converted before the key is read or the pack mounted, so a mistyped one costs
    // nothing.
    if (!PackPathFromUser(p, &inner)) return ctx.Usage("bad path inside the pack: '" + p + "'");
    inners.push_back(inner);
  }
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string seqPath;
  if (!ctx.LibraryPath(seqFile, &seqPath)) return kExitFailure;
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
      // Counts openings, not files: one named twice, or by itself and through its directory, is
      // opened and counted twice.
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

// Checks every path before the first pack is touched, then goes on pack by pack: one that fails
// sets the status to failure and the others are still rewritten.
int RunReorder(Context& ctx) {
  const std::vector<std::string>& pos = ctx.positionals();
  const std::string& seqFile = pos[0];
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string seqPath;
  if (!ctx.LibraryPath(seqFile, &seqPath)) return kExitFailure;
  std::vector<SequencePackSpec> specs;
  for (size_t i = 1; i < pos.size(); ++i) {
    std::u16string path;
    if (!ctx.LibraryPath(pos[i], &path)) return kExitFailure;
    // The fixed path field must keep a closing zero, which SequencePackSpec{} provides and the
    // memcpy does not, so 511 units are the most that fit.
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
  // An unreadable sequence file is not refused here: the identity test below is then skipped and
  // the library's call reports its own reason.
  const bool readable = ReadSequenceIdentities(seqFile, &recorded);

  ctx.progress().Start("reordering", specs.size(), false);
  uint32_t rewritten = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    const std::string& pack = pos[i + 1];
    PackInfo info{};
    if (!(*root)->GetKAZInfo(specs[i].packPath, &info)) {
      ctx.LibraryError(pack, "cannot read the pack's header", root->LastError());
      ExplainRewriteLeftovers(ctx, pack);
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

// Compacts by giving the library a sequence to rewrite the pack by, either the one from --order or
// a generated one that names every file. The pack is mounted only for its identity and listing,
// and is unmounted before the rewrite.
int RunCompact(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  const bool ordered = ctx.args().Has("order");
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  std::u16string path;
  if (!ctx.LibraryPath(pack, &path)) return kExitFailure;
  if (path.size() >= 512) {
    ctx.Error(pack, "the path is longer than 511 characters");
    return kExitFailure;
  }
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  // Mounting also puts back a pack that an interrupted rewrite left aside.
  const uint32_t id = MountPack(ctx, *root, pack, key, true);
  if (id == 0) return kExitFailure;
  PackInfo info{};
  const bool known = (*root)->GetKAZInfo(ToHost(path), &info);
  std::vector<PackEntry> entries;
  // Preset with the code left by GetKAZInfo, as ListTree is not run when that call failed;
  // otherwise ListTree puts in its own.
  int32_t code = root->LastError();
  const bool listed = known && ListTree(*root, u"\\", &entries, &code);
  (*root)->Unmount(id);
  if (!listed) {
    ctx.LibraryError(pack, "cannot list the pack", code);
    return kExitFailure;
  }
  sys::PathStatus st;
  const uint64_t sizeBefore = sys::Status(pack, true, &st, nullptr) ? st.size : 0;
  // Read now, because the free blocks are gone after the rewrite. Only the block count in the
  // closing message depends on it.
  FreeChain freeBefore;
  std::string error;
  ReadFreeChain(pack, &freeBefore, &error);

  std::string seqFile;
  // Declared outside the branch that fills it, so the object is still alive when the library reads
  // the file.
  PartialFile generated;
  if (ordered) {
    seqFile = ctx.args().Value("order");
    std::set<std::string> recorded;
    if (ReadSequenceIdentities(seqFile, &recorded) &&
        recorded.count(std::string(reinterpret_cast<const char*>(info.uuid), 16)) == 0) {
      ctx.Error(pack, "the sequence file records nothing for this pack (uuid " + UuidText(info.uuid) + ")");
      return kExitFailure;
    }
  } else {
    // The files in the order of their file indices: the public interface does not tell where a
    // file's data lies, and a pack's indices follow the order in which its files were stored.
    std::vector<uint32_t> indices;
    for (const PackEntry& e : entries) {
      if (!e.IsDirectory()) indices.push_back(e.fileIndex);
    }
    // The entries come in the order of the listing, so the indices may arrive as 7, 2, 5 and have
    // to be written as 2, 5, 7.
    std::sort(indices.begin(), indices.end());
    if (!generated.Begin(pack, &error, ".seq") || !WriteSequenceFile(generated.path(), info.uuid, indices, &error)) {
      ctx.Error(pack, "cannot write the file order beside the pack: " + error);
      return kExitFailure;
    }
    seqFile = generated.path();
  }
  std::u16string seqPath;
  if (!ctx.LibraryPath(seqFile, &seqPath)) return kExitFailure;
  KillHereIfAsked("compact-before-rewrite");

  SequencePackSpec packSpec{};
  std::memcpy(packSpec.packPath, path.data(), path.size() * sizeof(char16_t));
  if (!key.IsDefault()) std::memcpy(packSpec.keyText, key.Data(), key.Length());
  packSpec.keyLength = key.Length();
  const bool rewritten = ctx.library()->sequence(ToHost(seqPath), &packSpec, 1);
  std::memset(packSpec.keyText, 0, sizeof packSpec.keyText);
  if (!rewritten) {
    ctx.LibraryError(pack, "cannot compact the pack", root->LastError());
    return kExitFailure;
  }
  const uint64_t sizeAfter = sys::Status(pack, true, &st, nullptr) ? st.size : 0;
  // The sizes are unsigned, so a pack that grew from 1000 to 1200 bytes must give 0 here and not
  // wrap to a huge number.
  const uint64_t reclaimed = sizeBefore > sizeAfter ? sizeBefore - sizeAfter : 0;
  std::printf("%s: compacted in %s order: %llu bytes reclaimed (%u free blocks), pack file %s -> %s\n", pack.c_str(),
              ordered ? "recorded" : "file-index", static_cast<unsigned long long>(reclaimed), freeBefore.blocks,
              HumanBytes(sizeBefore).c_str(), HumanBytes(sizeAfter).c_str());
  return kExitOk;
}

}  // namespace kaztool
