/*
 * Mounts a pack through the root, looks up and walks its entries, and streams file content to a
 * callback. Inner paths are what the functions pass among themselves and store in entries; the
 * mount point is put in front of them just before a library call. A pack has to be mounted before
 * it can be looked up, listed or read, and the calls must name the same mount point. Lookups and
 * reads hand the library's last error back to the caller, while mounting and the one-step listing
 * print their own messages.
 */
#include "pack_access.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host_text.h"
#include "system.h"
#include "text.h"

namespace kaztool {

// The inner path must begin with a backslash, because no separator is inserted: "\dir\a" under
// "\kaz" gives "\kaz\dir\a". The root maps to the bare mount point, without a trailing backslash.
std::u16string HostPath(const std::u16string& inner, const char16_t* mountPoint) {
  if (inner.empty() || inner == u"\\") return mountPoint;
  return std::u16string(mountPoint) + inner;
}

PackEntry EntryFromInfo(const std::u16string& path, const FileInfo& info) {
  PackEntry e;
  e.path = path;
  e.size = info.size;
  e.fileIndex = info.fileIndex;
  e.attributes = info.attributes;
  e.sliceSize = info.sliceSize;
  e.filterType = info.filterType;
  return e;
}

std::string FilterName(uint8_t filterType) {
  switch (filterType) {
    case 0: return "none";
    case 1: return "zlib";
    case 2: return "lzma";
    case 3: return "aes";
    default: return std::to_string(filterType);
  }
}

void ExplainRewriteLeftovers(Context& ctx, const std::string& pack) {
  // The library puts back a pack that a rewrite left complete; what remains cannot be used.
  if (sys::Exists(pack) || !sys::Exists(pack + ".new")) return;
  ctx.Error(pack + ".new", "an unfinished rewrite of the pack, not a complete pack: restore " + pack +
                               " from a copy, then remove this file");
}

uint32_t MountPack(Context& ctx, Root& root, const std::string& pack, const PackKey& key, bool readOnly,
                   const char16_t* mountPoint, uint32_t flags) {
  std::u16string path;
  if (!ctx.LibraryPath(pack, &path)) return 0;
  // Taken before the mount so that a code 26 left by an earlier call is not reported as a repair
  // of this pack.
  const int32_t before = root.LastError();
  // The key length and the flags share one argument, so a flag bit must never overlap a bit that a
  // key length can use.
  const uint32_t id =
      root->Mount(ToHost(path), ToHost(mountPoint), key.Data(), key.Length() | flags, readOnly);
  if (id == 0) {
    const int32_t code = root.LastError();
    std::string what = "cannot open the pack";
    // The library has no text for a native file it could not open; the system tells why.
    sys::File probe;
    std::string why;
    // The probe opens the file in the same mode as the mount, so a file that can be read but not
    // written still yields a reason for a writable mount. When the probe succeeds, the message
    // stays without one.
    if (code == KazError::OpenFailed &&
        !(readOnly ? probe.OpenForReading(pack, &why) : probe.OpenForUpdate(pack, &why))) {
      what += ": " + why;
    }
    ctx.LibraryError(pack, what, code);
    ExplainRewriteLeftovers(ctx, pack);
    return 0;
  }
  // A successful load of a pack that had been left half-changed leaves code 26 behind.
  if (root.LastError() == 26 && before != 26) {
    ctx.Error(pack, "the pack had been left half-changed and was repaired from its backup");
  }
  return id;
}

// On failure *entry is left as it was; on success *code is. The stored path is the inner one, so
// the entry can go back through HostPath under the same mount point.
bool GetPackEntry(Root& root, const std::u16string& inner, PackEntry* entry, int32_t* code,
                  const char16_t* mountPoint) {
  std::unique_ptr<FileInfo> info(new FileInfo());
  if (!root->GetFileInfo(ToHost(HostPath(inner, mountPoint)), info.get())) {
    *code = root.LastError();
    return false;
  }
  *entry = EntryFromInfo(inner, *info);
  return true;
}

namespace {

// Appends what lies below `dir`, each subdirectory followed directly by its own content: for \a
// holding x, and \b, the result is \a, \a\x, \b. Siblings keep the order in which the library
// returns them.
void ListChildren(Root& root, const PackEntry& dir, std::vector<PackEntry>* out, const char16_t* mountPoint) {
  std::unique_ptr<FileInfo> info(new FileInfo());
  std::vector<PackEntry> children;
  KAZFindHandle find = root->FindFirstChild(ToHost(HostPath(dir.path, mountPoint)), info.get());
  if (find == nullptr) return;  // an existing directory without children
  // FindFirstChild has already filled `info` with the first child, so it is stored before the next
  // one is asked for.
  do {
    children.push_back(EntryFromInfo(JoinPackPath(dir.path, FromHost(info->name)), *info));
  } while (root->FindNextChild(find, info.get()));
  // The search is closed before the recursion below, so the depth of the tree does not add open
  // find handles.
  root->FindClose(find);
  for (const PackEntry& child : children) {
    out->push_back(child);
    if (child.IsDirectory()) ListChildren(root, child, out, mountPoint);
  }
}

}  // namespace

bool ListTree(Root& root, const std::u16string& inner, std::vector<PackEntry>* out, int32_t* code,
              const char16_t* mountPoint) {
  PackEntry top;
  if (!GetPackEntry(root, inner, &top, code, mountPoint)) return false;
  // Entries are appended without clearing *out, and the first one added is `inner` itself; for a
  // file it is the only one.
  out->push_back(top);
  if (top.IsDirectory()) ListChildren(root, top, out, mountPoint);
  return true;
}

// Once the file is open, each way out closes the handle, and *code and *what are set only on
// failure.
bool ReadPackFile(Root& root, const PackEntry& entry,
                  const std::function<bool(const uint8_t*, uint32_t)>& sink, int32_t* code,
                  std::string* what, const char16_t* mountPoint, std::vector<uint8_t>* buffer) {
  const uint32_t handle = root->OpenFile(ToHost(HostPath(entry.path, mountPoint)));
  if (handle == 0) {
    *code = root.LastError();
    *what = "cannot open";
    return false;
  }
  const int32_t size = root->GetFileSize(handle);
  if (size < 0) {
    *code = root.LastError();
    *what = "cannot read its size";
    root->CloseFile(handle);
    return false;
  }
  // The entry may come from an earlier listing, so its size is compared with the opened file. The
  // library raised no error here, which is why the code is 0.
  if (static_cast<uint32_t>(size) != entry.size) {
    *code = 0;
    *what = "size " + std::to_string(size) + " differs from the listed " + std::to_string(entry.size);
    root->CloseFile(handle);
    return false;
  }
  // Files are read in pieces: sliced ones decode (at most) the slices a piece touches, unsliced
  // zlib and LZMA ones go on with one stream decode and unsliced AES ones decrypt the blocks of
  // the piece (or, when small, each is decoded once and kept).
  std::vector<uint8_t> own;
  if (buffer == nullptr) buffer = &own;
  // At least 1, so the buffer is never empty. A file of 2,621,440 bytes is read as 1,048,576,
  // 1,048,576 and 524,288; an empty file skips the loop and succeeds without calling `sink`.
  const uint32_t room = std::min<uint32_t>(kReadPiece, size > 0 ? static_cast<uint32_t>(size) : 1u);
  // The buffer only grows, so it may be longer than this file needs; `room`, not its size, limits
  // a read.
  if (buffer->size() < room) buffer->resize(room);
  uint32_t total = 0;
  bool ok = true;
  while (total < static_cast<uint32_t>(size)) {
    uint32_t got = 0;
    const uint32_t want = std::min<uint32_t>(room, static_cast<uint32_t>(size) - total);
    if (!root->ReadFile(handle, buffer->data(), want, &got)) {
      *code = root.LastError();
      *what = "read failed after " + std::to_string(total) + " of " + std::to_string(size) + " bytes";
      ok = false;
      break;
    }
    // A read of zero bytes would repeat this loop forever, and a count above `want` would claim
    // bytes that were not asked for.
    if (got == 0 || got > want) {
      *code = 0;
      *what = "the content ended after " + std::to_string(total) + " of " + std::to_string(size) + " bytes";
      ok = false;
      break;
    }
    total += got;
    // The next read overwrites the buffer, so `sink` has to use or copy the bytes before it
    // returns.
    if (!sink(buffer->data(), got)) {
      *code = -1;
      *what = "stopped";
      ok = false;
      break;
    }
  }
  root->CloseFile(handle);
  return ok;
}

bool IsSafeEntryName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'/' || c == u'\\' || c == 0) return false;
  }
  return true;
}

// The first three groups are stored with their low byte first and are printed reversed; the last
// eight bytes keep their order. Bytes 00 to 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f, 36
// characters plus the terminator.
std::string UuidText(const uint8_t u[16]) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return buf;
}

}  // namespace kaztool

namespace kaztool {

int ListPack(Context& ctx, const std::string& pack, const std::u16string& inner,
             std::vector<PackEntry>* entries) {
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  // MountPack has printed its own message by now, so only the status is returned. After a
  // successful mount the pack is still mounted when this function returns.
  if (MountPack(ctx, *root, pack, key, true) == 0) return kExitFailure;
  int32_t code = 0;
  if (!ListTree(*root, inner, entries, &code)) {
    ctx.LibraryError(pack, "no entry " + DisplayPackPath(inner), code);
    return kExitFailure;
  }
  return kExitOk;
}


}  // namespace kaztool
