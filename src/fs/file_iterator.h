// The directory iterator handed out by IFileSys::FindFirstChild.
#pragma once

namespace kaz {

// A position in the enumeration of one directory's children. Created by FindFirstChild,
// advanced by FindNextChild of the same file system and destroyed by FindClose; in between it
// belongs to the caller. Concrete iterators free what they hold in their destructors.
class IFileIterator {
 public:
  virtual ~IFileIterator() = default;
};

}  // namespace kaz
