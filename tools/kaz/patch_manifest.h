// What `kaz diff` stores in a patch besides the files it carries: the identity of the base it
// was made for and the paths the base loses. The manifest is one small text file at the root of
// the patch (kPatchManifestPath), so the patch stays an ordinary pack.
//
// Format, UTF-8 lines ending in '\n':
//   KAZ-PATCH 1
//   base <listing digest> <entries>     the digest of the base's listing (ListingDigest)
//   check <content hash> <size> <path>  a file the patch replaces, as the base holds it
//   remove <path>                       a file or a directory (with everything below) to remove
// Paths are in the library's form ("\dir\file"); '%', control characters and DEL are written as
// %XX. Unknown line kinds are refused, so a newer format is never half understood.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kaztool {

inline constexpr char16_t kPatchManifestPath[] = u"\\.kazpatch";

// One entry of a listing, as a pack or a directory tree shows it (the root left out).
struct ListedEntry {
  std::u16string path;
  bool directory = false;
  uint64_t size = 0;
};

// A hash of every path, kind and size of a listing, independent of the listing's order and of
// ASCII case (a pack does not tell names apart by it).
std::string ListingDigest(const std::vector<ListedEntry>& entries);

struct PatchCheck {
  std::string hash;
  uint64_t size = 0;
  std::u16string path;
};

struct PatchManifest {
  std::string baseDigest;
  uint64_t baseEntries = 0;
  std::vector<PatchCheck> checks;
  std::vector<std::u16string> removals;

  std::string Serialize() const;
  // False with a message in *error for text that is not a manifest of this format.
  bool Parse(const std::string& text, std::string* error);
};

// Whether two library-form paths name the same entry of a pack (ASCII case ignored).
bool SamePackPath(const std::u16string& a, const std::u16string& b);
// The key a pack path is found under when case does not count.
std::u16string FoldedPackPath(const std::u16string& path);

}  // namespace kaztool
