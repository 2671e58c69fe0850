// One side of a comparison (kaz diff, kaz apply): a pack mounted read-only in the tool's root, or
// a native directory tree, with its listing and a way to read each file in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "import.h"
#include "key_input.h"
#include "library.h"
#include "pack_access.h"
#include "patch_manifest.h"
#include "tool.h"

namespace kaztool {

struct SideEntry {
  std::u16string path;  // in the library's form below the side's top ("\dir\file")
  bool directory = false;
  uint64_t size = 0;
  std::string native;   // the native file of a directory side
};

class TreeSide {
 public:
  // Opens `arg`: a directory is scanned as `kaz pack` scans it; anything else is mounted as a
  // pack at `mountPoint` of `root`, read-only unless `writable`. Prints why and returns false
  // when it cannot.
  bool Open(Context& ctx, Root& root, const std::string& arg, const PackKey& key, const char16_t* mountPoint,
            bool writable = false);

  bool isPack() const { return isPack_; }
  uint32_t id() const { return id_; }
  const char16_t* mountPoint() const { return mountPoint_; }
  const std::string& name() const { return name_; }
  // Everything below the top, each directory before its children; the top itself left out.
  const std::vector<SideEntry>& entries() const { return entries_; }
  std::vector<ListedEntry> Listing() const;
  // The scan of a directory side, for storing its files with ImportItems.
  const std::vector<NativeItem>& items() const { return items_; }
  const std::string& base() const { return base_; }
  bool scanWhole() const { return scanWhole_; }

  // Reads the whole content of `entry` into `buffer` (grown as needed and kept for the next call)
  // and hands it to `sink` in pieces. False with a message in *what (and the library's code in
  // *code, 0 for none) when a read fails or the size differs.
  bool Read(Root& root, const SideEntry& entry, const std::function<bool(const uint8_t*, uint32_t)>& sink,
            int32_t* code, std::string* what, std::vector<uint8_t>* buffer) const;
  // The content hash of `entry`; false as Read. Each thread reads into a buffer of its own that
  // it keeps from file to file.
  bool Hash(Root& root, const SideEntry& entry, std::string* hash, int32_t* code, std::string* what) const;

 private:
  bool isPack_ = false;
  uint32_t id_ = 0;
  const char16_t* mountPoint_ = kMountPoint;
  std::string name_;
  std::vector<SideEntry> entries_;
  std::vector<NativeItem> items_;
  std::string base_;
  bool scanWhole_ = false;
};

// The threads the comparing commands read on: -j N, else one per processor (at most 16).
bool ReadJobs(Context& ctx, uint32_t* jobs, int* exitCode);

// Calls work(i) for every i below count on `threads` threads (the calling one among them);
// indices are handed out in order.
void ForEachParallel(size_t count, uint32_t threads, const std::function<void(size_t)>& work);

}  // namespace kaztool
