// Writes version-1 packs byte by byte for the upgrade tests: header, "daeh" data blocks holding
// each file's filtered bytes, "eerf" free blocks, and the descriptor table at the end, plain,
// scrambled (narrow or wide) or AES-protected. Knobs break single records for the refusal tests.
// Header-only so that the pack and the root tests share it.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/buffer.h"
#include "foundation/path.h"
#include "kaz.h"
#include "support/host_text.h"

namespace kaz::v1test {

struct V1Options {
  uint32_t unitSize = 512;
  uint8_t compression = 0;  // byte 66: 0 zlib, 1 LZMA, anything else stored as it is
  uint8_t protection = 0;   // byte 67: 0 plain, 1 scrambled, 2 and above AES
  uint8_t seedId = 0;       // byte 68
  bool wideScramble = false;
  bool wideNames = false;   // names in UTF-16LE, else in the ANSI code page
  uint32_t packKind = 1;    // offset 12
  std::string key;          // the AES key of protection >= 2
};

inline void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Set32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& in, size_t at) {
  return static_cast<uint32_t>(in[at]) | static_cast<uint32_t>(in[at + 1]) << 8 |
         static_cast<uint32_t>(in[at + 2]) << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}

// Runs `filter`'s Encode over `in`; empty when it fails.
inline std::vector<uint8_t> Encoded(IRWFilter& filter, const std::vector<uint8_t>& in) {
  Buffer input, output;
  if (in.empty() || !input.SetBufferSize(static_cast<uint32_t>(in.size()))) return {};
  std::memcpy(input.Data(), in.data(), in.size());
  input.SetSize(static_cast<uint32_t>(in.size()));
  if (!filter.Encode(input, output)) return {};
  return std::vector<uint8_t>(output.Data(), output.Data() + output.Size());
}

inline std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs of repeated and of pseudo-random bytes, so that the compressors have work and the result
// spans several blocks.
inline std::vector<uint8_t> Mixed(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 700) % 2 == 0 ? static_cast<uint8_t>('a' + (i + seed) % 5) : static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// Records every call of the upgrade's progress callback.
class RecordingProgress : public UpgradeProgress {
 public:
  void OnUpgradeBegin() override { ++begins; }
  void OnUpgradeProgress(int32_t percent) override { percents.push_back(percent); }
  void OnUpgradeMessage(bool success, const KAZ_WCHAR* message) override {
    messages.emplace_back(success, support::FromHost(message));
  }
  int begins = 0;
  std::vector<int32_t> percents;
  std::vector<std::pair<bool, std::u16string>> messages;
};

class V1PackBuilder {
 public:
  explicit V1PackBuilder(V1Options options = V1Options()) : o_(std::move(options)) {}

  // Entries are written in the order they are added; `parent` is the index of a directory entry
  // (it may be added later), -1 for the root.
  int AddDirectory(const std::u16string& name, int parent = -1) { return Add(name, parent, true, {}); }
  int AddFile(const std::u16string& name, int parent, std::vector<uint8_t> content) {
    return Add(name, parent, false, std::move(content));
  }
  void SetParent(int entry, int parent) { entries_[entry].parent = parent; }
  // A free block of `units` units, placed among the data blocks.
  void AddFreeBlock(uint32_t units) { freeUnits_.push_back(units); }

  // Hostile knobs.
  void SetRawName(int entry, std::vector<uint8_t> bytes) {
    entries_[entry].rawName = std::move(bytes);
    entries_[entry].hasRawName = true;
  }
  void SetParentPosition(int entry, uint32_t position) {
    entries_[entry].parentPosition = position;
    entries_[entry].hasParentPosition = true;
  }
  void SetTags(int entry, const char* head, const char* tail) {
    entries_[entry].head = head;
    entries_[entry].tail = tail;
  }
  void SetStoredSize(int entry, uint32_t storedSize) {
    entries_[entry].storedOverride = storedSize;
    entries_[entry].hasStoredOverride = true;
  }
  // The content size the entry records instead of its content's length.
  void SetContentSize(int entry, uint32_t contentSize) {
    entries_[entry].contentOverride = contentSize;
    entries_[entry].hasContentOverride = true;
  }
  void SetEntryCount(int32_t count) {
    entryCount_ = count;
    hasEntryCount_ = true;
  }
  // No descriptor table: the header's FDT offset is 0 and no table is written.
  void SetNoFdt() { noFdt_ = true; }

  std::vector<uint8_t> Build() {
    const uint32_t u = o_.unitSize;
    std::vector<uint8_t> out(156, 0x3C);  // bytes the reader ignores are not zero
    // File data: each file's stored bytes in blocks of 1 and 2 units by turns, the blocks of all
    // files interleaved, the free blocks among them.
    std::vector<std::vector<uint32_t>> sizes(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      e.stored = e.directory || e.content.empty() ? std::vector<uint8_t>() : Filtered(e.content);
      e.blocks.clear();
      for (size_t done = 0, k = 0; done < e.stored.size(); ++k) {
        const uint32_t units = 1 + k % 2;
        sizes[i].push_back(units);
        done += units * u - 16;
      }
    }
    freeOffsets_.clear();
    size_t freePlaced = 0;
    uint32_t blocksPlaced = 0;
    for (size_t round = 0;; ++round) {
      bool any = false;
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (round >= sizes[i].size()) continue;
        any = true;
        entries_[i].blocks.push_back(static_cast<uint32_t>(out.size()));
        out.resize(out.size() + sizes[i][round] * u, 0xEE);
        if (++blocksPlaced % 2 == 1 && freePlaced < freeUnits_.size()) PlaceFree(&out, freePlaced++);
      }
      if (!any) break;
    }
    while (freePlaced < freeUnits_.size()) PlaceFree(&out, freePlaced++);
    for (Entry& e : entries_) {
      size_t done = 0;
      for (size_t b = 0; b < e.blocks.size(); ++b) {
        const uint32_t at = e.blocks[b];
        const uint32_t units = 1 + b % 2;
        std::memcpy(&out[at], "daeh", 4);
        Set32(&out, at + 4, units);
        Set32(&out, at + 8, b + 1 < e.blocks.size() ? e.blocks[b + 1] : 0);
        Set32(&out, at + 12, 0xA5A5A5A5u);
        const size_t n = std::min<size_t>(e.stored.size() - done, units * u - 16);
        std::memcpy(&out[at + 16], e.stored.data() + done, n);
        done += n;
      }
    }
    // The free chain runs backwards through the free blocks.
    uint32_t freeTotal = 0;
    for (size_t j = 0; j < freeOffsets_.size(); ++j) {
      const uint32_t at = freeOffsets_[j];
      std::memcpy(&out[at], "eerf", 4);
      Set32(&out, at + 4, freeUnits_[j]);
      Set32(&out, at + 8, j == 0 ? 0 : freeOffsets_[j - 1]);
      Set32(&out, at + 12, 0x5A5A5A5Au);
      freeTotal += freeUnits_[j];
    }

    fdtOffset_ = noFdt_ ? 0 : static_cast<uint32_t>(out.size());
    if (!noFdt_) WriteTable(&out);

    std::memcpy(&out[0], "kaz ", 4);
    Set32(&out, 4, 0);
    Set32(&out, 8, u);
    Set32(&out, 12, o_.packKind);
    Set32(&out, 16, freeTotal);
    Set32(&out, 20, freeOffsets_.empty() ? 0 : freeOffsets_.back());
    Set32(&out, 24, fdtOffset_);
    out[66] = o_.compression;
    out[67] = o_.protection;
    out[68] = o_.seedId;
    return out;
  }

  // After Build.
  uint32_t FdtOffset() const { return fdtOffset_; }
  uint32_t EntryPosition(int entry) const { return entries_[entry].position; }
  uint32_t EntryOffset(int entry) const { return entries_[entry].offset; }
  const std::vector<uint32_t>& BlocksOf(int entry) const { return entries_[entry].blocks; }
  // Free blocks in chain order, with their units.
  std::vector<std::pair<uint32_t, uint32_t>> FreeChain() const {
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    for (size_t j = freeOffsets_.size(); j-- > 0;) chain.emplace_back(freeOffsets_[j], freeUnits_[j]);
    return chain;
  }
  // Every block of the pack (data and free) as offset and unit count.
  std::vector<std::pair<uint32_t, uint32_t>> AllBlocks() const {
    std::vector<std::pair<uint32_t, uint32_t>> all = FreeChain();
    for (const Entry& e : entries_) {
      for (size_t b = 0; b < e.blocks.size(); ++b) all.emplace_back(e.blocks[b], 1 + b % 2);
    }
    return all;
  }
  const std::vector<uint8_t>& Content(int entry) const { return entries_[entry].content; }
  const std::vector<uint8_t>& Stored(int entry) const { return entries_[entry].stored; }
  bool IsDirectory(int entry) const { return entries_[entry].directory; }
  size_t EntryCount() const { return entries_.size(); }
  // "\dir\name", from the names and parents given.
  std::u16string PathOf(int entry) const {
    const Entry& e = entries_[entry];
    return (e.parent < 0 ? std::u16string() : PathOf(e.parent)) + u"\\" + e.name;
  }

 private:
  struct Entry {
    std::u16string name;
    int parent = -1;
    bool directory = false;
    std::vector<uint8_t> content;
    std::vector<uint8_t> stored;
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> rawName;
    bool hasRawName = false;
    uint32_t parentPosition = 0;
    bool hasParentPosition = false;
    std::string head = "daeh";
    std::string tail = "liat";
    uint32_t storedOverride = 0;
    bool hasStoredOverride = false;
    uint32_t contentOverride = 0;
    bool hasContentOverride = false;
    uint32_t position = 0;
    uint32_t offset = 0;
  };

  int Add(const std::u16string& name, int parent, bool directory, std::vector<uint8_t> content) {
    Entry e;
    e.name = name;
    e.parent = parent;
    e.directory = directory;
    e.content = std::move(content);
    entries_.push_back(std::move(e));
    return static_cast<int>(entries_.size() - 1);
  }

  std::vector<uint8_t> Filtered(const std::vector<uint8_t>& content) const {
    if (o_.compression == 0) {
      ZlibFilter zlib;
      return Encoded(zlib, content);
    }
    if (o_.compression == 1) {
      LZMAFilter lzma;
      return Encoded(lzma, content);
    }
    return content;
  }

  void PlaceFree(std::vector<uint8_t>* out, size_t j) {
    freeOffsets_.push_back(static_cast<uint32_t>(out->size()));
    out->resize(out->size() + freeUnits_[j] * o_.unitSize, 0xDD);
  }

  std::vector<uint8_t> NameBytes(const Entry& e) const {
    if (e.hasRawName) return e.rawName;
    std::vector<uint8_t> bytes;
    if (o_.wideNames) {
      for (char16_t c : e.name) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
      }
    } else {
      const std::string ansi = WideToAnsi(e.name);
      bytes.assign(ansi.begin(), ansi.end());
    }
    return bytes;
  }

  void WriteTable(std::vector<uint8_t>* out) {
    std::vector<std::vector<uint8_t>> names;
    uint32_t position = fdtOffset_ + 4;
    for (Entry& e : entries_) {
      names.push_back(NameBytes(e));
      e.position = position;
      position += 60 + static_cast<uint32_t>(names.back().size());
    }
    Put32(out, hasEntryCount_ ? static_cast<uint32_t>(entryCount_) : static_cast<uint32_t>(entries_.size()));
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      std::vector<uint8_t> plain(e.head.begin(), e.head.end());
      Put32(&plain, static_cast<uint32_t>(names[i].size()));
      plain.insert(plain.end(), names[i].begin(), names[i].end());
      Put32(&plain, e.directory          ? 0
                    : e.hasContentOverride ? e.contentOverride
                                           : static_cast<uint32_t>(e.content.size()));
      Put32(&plain, e.hasStoredOverride ? e.storedOverride : static_cast<uint32_t>(e.stored.size()));
      Put32(&plain, e.directory ? 0x2 | 0x10 : 0x20);
      Put32(&plain, e.blocks.empty() ? 0 : e.blocks.front());
      Put32(&plain, e.hasParentPosition ? e.parentPosition : e.parent < 0 ? 0 : entries_[e.parent].position);
      plain.insert(plain.end(), 28, 0x77);
      plain.insert(plain.end(), e.tail.begin(), e.tail.end());
      e.offset = static_cast<uint32_t>(out->size());
      if (o_.protection == 0) {
        out->insert(out->end(), plain.begin(), plain.end());
        continue;
      }
      std::vector<uint8_t> saved = Protect(plain);
      Put32(out, static_cast<uint32_t>(saved.size()));
      Put32(out, static_cast<uint32_t>(plain.size()));
      out->insert(out->end(), saved.begin(), saved.end());
    }
  }

  std::vector<uint8_t> Protect(const std::vector<uint8_t>& plain) const {
    if (o_.protection == 1) {
      if (o_.wideScramble) {
        CoderFilterW coder;
        coder.SetSeedID(o_.seedId);
        return Encoded(coder, plain);
      }
      CoderFilterA coder;
      coder.SetSeedID(o_.seedId);
      return Encoded(coder, plain);
    }
    AESFilter aes;
    aes.SetKey(reinterpret_cast<const uint8_t*>(o_.key.data()), static_cast<uint32_t>(o_.key.size()));
    return Encoded(aes, plain);
  }

  V1Options o_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> freeUnits_;
  std::vector<uint32_t> freeOffsets_;
  uint32_t fdtOffset_ = 0;
  int32_t entryCount_ = 0;
  bool hasEntryCount_ = false;
  bool noFdt_ = false;
};

// A tree with files of one and of several blocks, an empty file, nested directories, a file
// listed before its directory, a non-ASCII name and two free blocks.
struct Tree {
  int readme, deep, data, big, empty, sub;
};
// A non-ASCII directory name that the ANSI code page of this process can hold, so that packs
// with ANSI names can carry it: Chinese where the code page has it (the ANSI code page is UTF-8
// on POSIX by default), else Western European letters (code page 1252, wine's usual one).
inline std::u16string NonAsciiAnsiName() {
  for (const char16_t* name : {u"\u6e38\u620f", u"\u00e9t\u00e9"}) {
    const std::string ansi = WideToAnsi(name);
    if (!ansi.empty() && AnsiToWide(ansi) == name) return name;
  }
  return u"non_ascii_unavailable";
}

inline Tree AddTree(V1PackBuilder& b) {
  Tree t;
  t.readme = b.AddFile(u"readme.txt", -1, Text("hello from version 1"));
  t.deep = b.AddFile(u"deep.bin", -1, Mixed(3000, 3));
  t.data = b.AddDirectory(u"data");
  t.big = b.AddFile(u"Big.BIN", t.data, Mixed(20000, 1));
  t.empty = b.AddFile(u"empty.dat", t.data, {});
  t.sub = b.AddDirectory(NonAsciiAnsiName(), t.data);
  b.SetParent(t.deep, t.sub);
  b.AddFreeBlock(1);
  b.AddFreeBlock(3);
  return t;
}

}  // namespace kaz::v1test
