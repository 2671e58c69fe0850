// The in-memory entry of a file or directory of a loaded pack, and its Name Table slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Keeps the units of many names, each followed by a zero, in large blocks that never move, so
// that a name costs its units and no allocation of its own. Names stay until Clear.
class NameArena {
 public:
  NameArena() = default;
  NameArena(const NameArena&) = delete;
  NameArena& operator=(const NameArena&) = delete;

  // A zero-terminated copy of `name` in the arena. Throws std::bad_alloc when memory runs out.
  const char16_t* Store(std::u16string_view name);
  // Frees every block. REQUIRES: no name of the arena is used any more.
  void Clear();

  static constexpr size_t kBlockUnits = 32768;

 private:
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  size_t used_ = 0;  // units taken in the last block
  size_t room_ = 0;  // its size
};

// The full path of a Name Table slot: zero-terminated units kept in a NameArena (not owned), or
// in a block of its own when it was given as a string (names made one at a time, tests).
class PackName {
 public:
  PackName() = default;
  PackName(std::u16string_view name, NameArena* arena) { Set(name, arena); }
  explicit PackName(std::u16string_view name) { Set(name, nullptr); }
  PackName(PackName&& other) noexcept { *this = std::move(other); }
  PackName& operator=(PackName&& other) noexcept;
  PackName& operator=(std::u16string_view name) {
    Set(name, nullptr);
    return *this;
  }
  PackName(const PackName&) = delete;
  PackName& operator=(const PackName&) = delete;
  ~PackName() { Release(); }

  const char16_t* c_str() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char16_t operator[](size_t i) const { return data_[i]; }
  std::u16string_view view() const { return std::u16string_view(data_, size_); }
  operator std::u16string_view() const { return view(); }
  std::u16string str() const { return std::u16string(data_, size_); }
  friend bool operator==(const PackName& a, std::u16string_view b) { return a.view() == b; }
  friend bool operator==(std::u16string_view a, const PackName& b) { return a == b.view(); }
  friend bool operator!=(const PackName& a, std::u16string_view b) { return a.view() != b; }
  friend bool operator!=(std::u16string_view a, const PackName& b) { return a != b.view(); }

 private:
  void Set(std::u16string_view name, NameArena* arena);
  void Release();

  const char16_t* data_ = u"";
  uint32_t size_ = 0;
  bool owned_ = false;  // data_ is a block of its own (new[])
};

// One record of the Name Table, indexed by file index: the full path inside the pack and the
// entry, which is null when the entry was deleted or never had a descriptor record. `stored`
// holds the record's bytes as read when they are not the UTF-8 form of `name` (invalid UTF-8,
// or a zero byte the converter would stop at), so that the record is written back unchanged;
// it is null otherwise, as it is for almost every name.
struct NameSlot {
  NameSlot() = default;
  NameSlot(std::u16string_view n, std::unique_ptr<FileEntry> e) : name(n), entry(std::move(e)) {}
  NameSlot(PackName n, std::unique_ptr<FileEntry> e) : name(std::move(n)), entry(std::move(e)) {}

  PackName name;
  std::unique_ptr<FileEntry> entry;
  std::unique_ptr<std::string> stored;
};

}  // namespace kaz
