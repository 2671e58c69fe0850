// Working with one mounted pack through the root: mounting it, listing its tree, reading its
// files. Paths inside the pack are in the library's form ("\dir\file", "\" for the root).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "key_input.h"
#include "library.h"
#include "tool.h"

namespace kaztool {

// Where the tool mounts the pack it works on; host paths are this followed by the inner path.
// Commands that work on two packs at once mount the second one elsewhere and pass its mount
// point to the functions below.
inline constexpr char16_t kMountPoint[] = u"\\kaz";
std::u16string HostPath(const std::u16string& inner, const char16_t* mountPoint = kMountPoint);

// One entry of a pack as the tool keeps it: its path inside the pack and its FileInfo fields.
struct PackEntry {
  std::u16string path;
  uint32_t size = 0;
  uint32_t fileIndex = 0;
  uint32_t attributes = 0;
  uint32_t sliceSize = 0;
  uint8_t filterType = 0;

  bool IsDirectory() const { return (attributes & 0x10u) != 0; }
};

PackEntry EntryFromInfo(const std::u16string& path, const FileInfo& info);

// "none", "zlib", "lzma", "aes" (or the number for an unknown type).
std::string FilterName(uint8_t filterType);

// Resolves the native pack path and mounts the pack at `mountPoint` (with the KazMountFlag bits
// of `flags`). Returns the file system ID, or 0 after printing "cannot open the pack (code ...)"
// naming the file.
uint32_t MountPack(Context& ctx, Root& root, const std::string& pack, const PackKey& key, bool readOnly,
                   const char16_t* mountPoint = kMountPoint, uint32_t flags = 0);

// After a failed load of `pack`: when no pack is there but an unfinished rewrite's PACK.new is,
// names it and says what to do.
void ExplainRewriteLeftovers(Context& ctx, const std::string& pack);

// Mounts `pack` read-only with the user's key and lists `inner` and everything below it (as
// ListTree). Returns kExitOk, or the exit status after the message has been printed.
int ListPack(Context& ctx, const std::string& pack, const std::u16string& inner,
             std::vector<PackEntry>* entries);

// Reads the entry at `inner`; false with the library's code in *code when there is none.
bool GetPackEntry(Root& root, const std::u16string& inner, PackEntry* entry, int32_t* code,
                  const char16_t* mountPoint = kMountPoint);

// The entry at `inner` and, for a directory, everything below it, depth first in path order
// (each directory before its children). False with the code when `inner` does not exist.
bool ListTree(Root& root, const std::u16string& inner, std::vector<PackEntry>* out, int32_t* code,
              const char16_t* mountPoint = kMountPoint);

// The most a file's content is read in at a time.
constexpr uint32_t kReadPiece = 1u << 20;

// Reads a whole file and hands its content to `sink` piece by piece. False when the open or a
// read fails (the library's code in *code) or the file ends early (*code 0, *what says so);
// a false from `sink` stops the read (*code -1). Pieces of at most kReadPiece bytes are read into
// `buffer` when one is given (grown as needed and kept for the next call, so that reading many
// files does not take fresh memory for each).
bool ReadPackFile(Root& root, const PackEntry& entry,
                  const std::function<bool(const uint8_t*, uint32_t)>& sink, int32_t* code,
                  std::string* what, const char16_t* mountPoint = kMountPoint,
                  std::vector<uint8_t>* buffer = nullptr);

// A child name that is safe to turn into a native file name: not empty, not "." or "..", and
// without separators or NUL characters.
bool IsSafeEntryName(const std::u16string& name);

// A 16-byte pack identity in the usual GUID text form.
std::string UuidText(const uint8_t uuid[16]);

}  // namespace kaztool
