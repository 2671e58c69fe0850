// Paths inside a pack: their order, their equality and which names a pack may hold.
#pragma once

#include <string>
#include <string_view>

namespace kaz {

// The engine's path order: code unit by code unit after folding A-Z to a-z (nothing else), the end
// of a path before every character and the backslash before every other character. So a directory
// is directly followed by all its descendants, depth first, and \a\z sorts before \a0. Returns
// <0, 0 or >0; 0 means the same path (\A.txt and \a.txt are one path).
int ComparePackPaths(std::u16string_view a, std::u16string_view b);

struct PackPathLess {
  bool operator()(std::u16string_view a, std::u16string_view b) const {
    return ComparePackPaths(a, b) < 0;
  }
};

inline bool PackPathsEqual(std::u16string_view a, std::u16string_view b) {
  return ComparePackPaths(a, b) == 0;
}

// True for the names a pack may hold: a single backslash (the root), or a backslash followed by
// components separated by backslashes where no component is empty, "." or "..", and no code unit
// is U+0000 or a forward slash (which Windows takes for a separator). These are exactly the
// normalised paths; anything else could escape a destination directory when the pack is extracted.
bool IsValidPackName(std::u16string_view name);

// The parent of a valid pack name: a single backslash for \a, \a for \a\b, empty for the root.
// REQUIRES: IsValidPackName(name) (it then agrees with ParentPath of the path functions).
std::u16string_view PackParentOf(std::u16string_view name);

}  // namespace kaz
