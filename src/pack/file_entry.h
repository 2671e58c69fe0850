// The in-memory entry of a file or directory of a loaded pack, and its Name Table slot.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pack/pack_format.h"

namespace kaz {

// One file or directory: the seven descriptor fields and the links of the directory tree. The
// children of a directory form one list in path order starting at its firstChild; there is no
// parent link (the parent is found by its path). Owned by its NameSlot; the engine's path map
// refers to the same object. Pointers stay valid until the entry is deleted or the pack unloaded.
struct FileEntry : EntryFields {
  FileEntry* firstChild = nullptr;
  FileEntry* prevSibling = nullptr;
  FileEntry* nextSibling = nullptr;

  bool IsDirectory() const { return (flags & kEntryDirectory) != 0; }
};

// One record of the Name Table, indexed by file index: the full path inside the pack and the
// entry, which is null when the entry was deleted or never had a descriptor record. `stored`
// holds the record's bytes as read when they are not the UTF-8 form of `name` (invalid UTF-8,
// or a zero byte the converter would stop at), so that the record is written back unchanged;
// it is null otherwise, as it is for almost every name.
struct NameSlot {
  NameSlot() = default;
  NameSlot(std::u16string n, std::unique_ptr<FileEntry> e) : name(std::move(n)), entry(std::move(e)) {}

  std::u16string name;
  std::unique_ptr<FileEntry> entry;
  std::unique_ptr<std::string> stored;
};

}  // namespace kaz
