/*
 * Turns fuzz input into a recipe, and a recipe into the bytes of a pack with an optional backup.
 * ParseRecipe accepts input of any length, and SerializeRecipe writes the same fields in the same
 * order. BuildPack first lays the files out as lists of names, entries and blocks, then applies
 * the edits in two passes: those that change table sizes, then those that need the final offsets.
 * Only after that does it encode headers, records and tables, so an edit changes what the pack
 * claims while the bytes stay where the layout put them.
 */
#include "pack_recipe.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "filters/md5.h"
#include "filters/rw_filter_mgr.h"
#include "foundation/buffer.h"
#include "fuzz_support.h"
#include "pack/byte_order.h"
#include "pack/default_key.h"
#include "pack/fdt_codec.h"
#include "pack/pack_format.h"

namespace kaz::fuzz {

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Left() const { return size_ - at_; }
  // Past the end every byte reads as 0, so a record cut short is completed with zeros and at_
  // never passes size_.
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void Put8(std::vector<uint8_t>* out, uint8_t v) { out->push_back(v); }
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  Put8(out, static_cast<uint8_t>(v));
  Put8(out, static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// A file takes six single bytes, a 16-bit size and a 32-bit seed, 12 in all. An edit takes four
// bytes and a 32-bit value, an operation four bytes and two 16-bit values, 8 each.
constexpr size_t kFileBytes = 12;
constexpr size_t kEditBytes = 8;
constexpr size_t kOpBytes = 8;

// A block of the data area (file data or free space) or one placed after the tables.
struct Block {
  // Counted from the start of the file, not of the data area. units covers the block header too,
  // and next stays 0 in the last block of a chain unless an edit sets it.
  uint64_t offset = 0;
  uint32_t units = 0;
  uint64_t next = 0;
  bool badTag = false;
};

// The stored form of `content` through filter `filterType`, whole or in slices (the layout the
// pack file system writes). Encodings are remembered, since most mutations of a recipe keep its
// files and the LZMA encoder is slow to set up.
std::vector<uint8_t> StoredForm(RWFilterMgr& mgr, uint8_t filterType, uint32_t s, const std::vector<uint8_t>& content,
                                uint32_t seed) {
  using Key = std::tuple<uint8_t, uint32_t, size_t, uint32_t>;
  // Lives as long as the process and is shared by all calls. Size and seed stand for the content
  // in the key, so the caller must pass exactly what Content gives for that pair, and every
  // manager must be set up with the same key.
  static std::map<Key, std::vector<uint8_t>> memo;
  const Key key{filterType, s, content.size(), seed};
  auto found = memo.find(key);
  if (found != memo.end()) return found->second;
  IRWFilter* filter = mgr.GetFilter(filterType);
  // Rounded up, so the last slice may be short: 5000 bytes with a slice size of 4096 give 2
  // slices, of 4096 and 904 bytes. A slice size of 0 means one piece holding everything.
  const uint32_t k = s == 0 ? 1 : static_cast<uint32_t>((content.size() + s - 1) / s);
  std::vector<uint8_t> table, body;
  bool ok = filter != nullptr;
  for (uint32_t j = 0; ok && j < k; ++j) {
    const size_t from = s == 0 ? 0 : static_cast<size_t>(j) * s;
    const size_t n = s == 0 ? content.size() : std::min<size_t>(s, content.size() - from);
    Buffer in, out;
    ok = in.SetBufferSize(static_cast<uint32_t>(n));
    if (ok) {
      std::memcpy(in.Data(), content.data() + from, n);
      in.SetSize(static_cast<uint32_t>(n));
      ok = filter->Encode(in, out);
    }
    if (ok) {
      // One 32-bit encoded length per slice. They are collected apart from the bodies because the
      // whole table goes ahead of the first body; an unsliced file gets no table.
      uint8_t len[4];
      StoreU32(len, out.Size());
      table.insert(table.end(), len, len + 4);
      body.insert(body.end(), out.Data(), out.Data() + out.Size());
    }
  }
  if (!ok) Fail("encoding a recipe file with filter %u failed", filterType);
  std::vector<uint8_t> stored = s == 0 ? body : table;
  if (s != 0) stored.insert(stored.end(), body.begin(), body.end());
  // Keeps the memo from growing through a long run; dropping everything costs only repeated
  // encoding.
  if (memo.size() >= 512) memo.clear();
  memo.emplace(key, stored);
  return stored;
}

}  // namespace

// Limits the number of Encode calls for tiny slices: with a slice size of 1, filter 2 keeps at
// most 2 bytes of content and the others 64. The product is formed in 64 bits, since 64 times the
// largest slice size does not fit in 32. Unsliced content keeps its size.
uint32_t BoundedContentSize(uint32_t size, uint8_t filterType, uint32_t sliceSize) {
  const uint64_t slices = filterType == 2 ? 2 : 64;
  if (sliceSize != 0 && size > slices * sliceSize) return static_cast<uint32_t>(slices * sliceSize);
  return size;
}

Recipe ParseRecipe(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Recipe r;
  r.unitCode = in.U8();
  r.dataStartCode = in.U8();
  r.cacheCode = in.U8();
  r.chunkCode = in.U8();
  r.backupCode = in.U8();
  // A count above its maximum is cut, and the bytes of the surplus records are then read as the
  // start of the next list. The loops below also stop once the input is used up, so a list can be
  // shorter than its count.
  const size_t files = std::min<size_t>(in.U8(), kMaxFiles);
  const size_t frees = std::min<size_t>(in.U8(), kMaxFreeBlocks);
  const size_t edits = std::min<size_t>(in.U8(), kMaxEdits);
  const size_t ops = std::min<size_t>(in.U8(), kMaxOps);
  for (size_t i = 0; i < files && in.Left() > 0; ++i) {
    FileSpec f;
    f.kind = in.U8();
    f.filter = in.U8();
    f.sliceCode = in.U8();
    f.name = in.U8();
    f.parent = in.U8();
    f.blockUnits = in.U8();
    f.contentSize = in.U16();
    f.contentSeed = in.U32();
    r.files.push_back(f);
  }
  for (size_t i = 0; i < frees && in.Left() > 0; ++i) r.freeBlocks.push_back(in.U8());
  for (size_t i = 0; i < edits && in.Left() > 0; ++i) {
    Edit e;
    e.kind = in.U8();
    e.which = in.U8();
    e.field = in.U8();
    e.mode = in.U8();
    e.value = in.U32();
    r.edits.push_back(e);
  }
  for (size_t i = 0; i < ops && in.Left() > 0; ++i) {
    Op o;
    o.kind = in.U8();
    o.arg = in.U8();
    o.filter = in.U8();
    o.sliceCode = in.U8();
    o.size = in.U16();
    o.seed = in.U16();
    r.ops.push_back(o);
  }
  return r;
}

std::vector<uint8_t> SerializeRecipe(const Recipe& r) {
  std::vector<uint8_t> out;
  Put8(&out, r.unitCode);
  Put8(&out, r.dataStartCode);
  Put8(&out, r.cacheCode);
  Put8(&out, r.chunkCode);
  Put8(&out, r.backupCode);
  // Each count has one byte and ParseRecipe cuts it to its maximum, so a recipe with longer lists
  // does not come back unchanged.
  Put8(&out, static_cast<uint8_t>(r.files.size()));
  Put8(&out, static_cast<uint8_t>(r.freeBlocks.size()));
  Put8(&out, static_cast<uint8_t>(r.edits.size()));
  Put8(&out, static_cast<uint8_t>(r.ops.size()));
  for (const FileSpec& f : r.files) {
    Put8(&out, f.kind);
    Put8(&out, f.filter);
    Put8(&out, f.sliceCode);
    Put8(&out, f.name);
    Put8(&out, f.parent);
    Put8(&out, f.blockUnits);
    Put16(&out, f.contentSize);
    Put32(&out, f.contentSeed);
  }
  for (uint8_t b : r.freeBlocks) Put8(&out, b);
  for (const Edit& e : r.edits) {
    Put8(&out, e.kind);
    Put8(&out, e.which);
    Put8(&out, e.field);
    Put8(&out, e.mode);
    Put32(&out, e.value);
  }
  for (const Op& o : r.ops) {
    Put8(&out, o.kind);
    Put8(&out, o.arg);
    Put8(&out, o.filter);
    Put8(&out, o.sliceCode);
    Put16(&out, o.size);
    Put16(&out, o.seed);
  }
  static_assert(kFileBytes == 12 && kEditBytes == 8 && kOpBytes == 8, "record sizes");
  return out;
}

uint32_t SliceSizeOf(uint8_t sliceCode) {
  // 0 means unsliced. Content sizes have 16 bits, so the last two sizes always give a single
  // slice, which still carries its length table.
  static const uint32_t kSizes[8] = {0, 1, 16, 512, 4096, 4097, 65536, 0x80000000u};
  return kSizes[sliceCode % 8];
}

// With only twelve names, two files of a recipe can easily get the same path, or paths that differ
// only in case; BuildPack keeps both.
std::string NameOf(uint8_t name) {
  static const char* const kNames[12] = {
      "a", "b", "data.bin", "dir", "A", "x.txt", "\xE9\x95\xBF.txt", "e\xCC\x81", "sub", "long_name_of_a_file.dat",
      "B", "c"};
  return kNames[name % 12];
}

PackImage BuildPack(const Recipe& r) {
  // unitCode serves three choices: the low two bits pick the unit size, the next two an argument
  // of InitNewPackHeader, and the high four the data start in the default case below. 0x32 gives
  // units of 2048 bytes, 0, and 48 bytes after the header.
  const uint32_t unit = 512u << (r.unitCode % 4);
  uint64_t dataStart = 0;
  switch (r.dataStartCode % 4) {
    case 0: dataStart = unit; break;
    case 1: dataStart = kPackHeaderSize; break;
    case 2: dataStart = kDefaultDataStart; break;
    default: dataStart = kPackHeaderSize + 16u * (r.unitCode >> 4); break;
  }

  RWFilterMgr mgr;
  if (!mgr.Init(DefaultKeyText(), DefaultKeyLength())) Fail("the filter manager does not take the default key");

  // The root is entry 0. names, entries and dropped grow together while files are placed, so an
  // entry's index is also the position of its name. The first of dirs is empty because the
  // separator is added when a path is joined.
  std::vector<std::string> names{"\\"};
  std::vector<EntryFields> entries(1);
  entries[0].flags = kEntryDirectory;
  std::vector<bool> dropped(1, false);
  std::vector<std::string> dirs{""};
  std::vector<uint8_t> data;
  std::vector<Block> blocks;  // data blocks, free blocks among them
  std::vector<size_t> freeIndices;

  // Appends zero-filled whole units and copies the payload behind the room for the header, which
  // is encoded only after the edits. The payload must fit in the units less that header. It
  // returns an index because a later push_back may move the blocks.
  auto addBlock = [&](uint32_t units, const uint8_t* payload, size_t n) {
    Block b;
    b.offset = dataStart + data.size();
    b.units = units;
    data.resize(data.size() + static_cast<size_t>(units) * unit, 0);
    if (n != 0) std::memcpy(data.data() + (b.offset - dataStart) + kBlockHeaderSize, payload, n);
    blocks.push_back(b);
    return blocks.size() - 1;
  };
  size_t freePlaced = 0;
  // Links each free block to the one placed before it, so the list runs in file order from the
  // first. A code of 3 gives 4 units. The caller must make sure that a free block is left.
  auto placeFree = [&] {
    const uint32_t units = 1 + r.freeBlocks[freePlaced++] % 8;
    const size_t i = addBlock(units, nullptr, 0);
    if (!freeIndices.empty()) blocks[freeIndices.back()].next = blocks[i].offset;
    freeIndices.push_back(i);
  };

  for (size_t i = 0; i < r.files.size(); ++i) {
    const FileSpec& f = r.files[i];
    // Only directories placed earlier are in dirs, so the parent of a file always precedes it; any
    // parent value is valid through the remainder.
    const std::string path = dirs[f.parent % dirs.size()] + "\\" + NameOf(f.name);
    EntryFields e;
    e.index = static_cast<uint32_t>(names.size());
    names.push_back(path);
    if (f.kind % 3 == 0) {
      e.flags = kEntryDirectory;
      dirs.push_back(path);
    } else {
      const bool filtered = f.kind % 3 == 2;
      const uint8_t filterType = filtered ? static_cast<uint8_t>(1 + f.filter % 3) : 0;
      const uint32_t sliceSize = filtered ? SliceSizeOf(f.sliceCode) : 0;
      const std::vector<uint8_t> content =
          Content(BoundedContentSize(f.contentSize, filterType, sliceSize), f.contentSeed);
      std::vector<uint8_t> stored = content;
      e.flags = kEntryPlain;
      // An empty file with a filter is stored as a plain one and, like any empty file, gets no
      // block.
      if (filtered && !content.empty()) {
        e.flags = kEntryFiltered;
        e.filterType = filterType;
        e.sliceSize = sliceSize;
        stored = StoredForm(mgr, e.filterType, sliceSize, content, f.contentSeed);
      }
      e.contentSize = static_cast<uint32_t>(content.size());
      e.storedSize = static_cast<uint32_t>(stored.size());
      const uint32_t units = 1 + f.blockUnits % 4;
      // All blocks of a file have the same number of units: two units of 512 bytes hold 1024 less
      // the header. The last block is padded with the zeros addBlock left.
      const size_t capacity = static_cast<size_t>(units) * unit - kBlockHeaderSize;
      // Marks that there is no block yet, since 0 is a valid index.
      size_t previous = SIZE_MAX;
      for (size_t done = 0; done < stored.size(); done += capacity) {
        const size_t b = addBlock(units, stored.data() + done, std::min(capacity, stored.size() - done));
        if (previous == SIZE_MAX) {
          e.firstBlock = blocks[b].offset;
        } else {
          blocks[previous].next = blocks[b].offset;
        }
        previous = b;
      }
    }
    entries.push_back(e);
    dropped.push_back(false);
    // One free block follows every second file, so that live and free blocks alternate; those left
    // over go after the last file.
    if (i % 2 == 1 && freePlaced < r.freeBlocks.size()) placeFree();
  }
  while (freePlaced < r.freeBlocks.size()) placeFree();
  const size_t dataBlocks = blocks.size();

  // Edits that change the sizes of the tables come first, so that offsets after them are known.
  std::vector<Block> tail;
  std::vector<size_t> tailSource;
  for (const Edit& edit : r.edits) {
    // Only the record disappears and the FDT gets shorter; the name and the blocks of the entry
    // stay in the pack.
    if (edit.kind % 6 == kEditEntry && edit.field % 8 == 7) dropped[edit.which % entries.size()] = true;
    if (edit.kind % 6 == kEditName) {
      std::string& name = names[edit.which % names.size()];
      switch (edit.field % 4) {
        case 0:
          // The added 0xFF and the closing 0xC0 or 0xC1 occur nowhere in valid UTF-8, whatever the
          // byte between them. Value 0x41 appends FF 41 C0.
          name += "\xFF";
          name.push_back(static_cast<char>(edit.value));
          name.push_back(static_cast<char>(0xC0 | (edit.value >> 8 & 1)));
          break;
        case 1:  // around the longest name a reader takes, or bytes that grow threefold as U+FFFD
          // Value 11 gives 512 bytes with the backslash. Value 0x128 gives 190 bytes of 0xFF,
          // which become 570 when each turns into a three-byte U+FFFD.
          name = (edit.value & 0x100) != 0 ? "\\" + std::string(150 + edit.value % 64, '\xFF')
                                           : "\\" + std::string(500 + edit.value % 24, 'x');
          break;
        case 2: name = names[edit.value % names.size()]; break;
        // Adds a name that no entry refers to, as a deleted file would leave.
        default: names.push_back(edit.value % 2 == 0 ? "\\gone\xFE" : "\\gone"); break;
      }
    }
    if (edit.kind % 6 == kEditTail) {
      Block b;
      b.units = 1 + edit.field % 4;
      tail.push_back(b);
      tailSource.push_back(edit.which);
    }
  }
  size_t records = 0;
  for (bool d : dropped) records += d ? 0 : 1;
  std::string table;
  for (const std::string& n : names) {
    // Each name is preceded by its length in two bytes, low byte first.
    table.push_back(static_cast<char>(n.size() & 0xFF));
    table.push_back(static_cast<char>(n.size() >> 8 & 0xFF));
    table += n;
  }
  // FDT, name table and tail blocks follow the data without gaps. The encoding below appends them
  // in this order, which is what makes these offsets true.
  const uint64_t fdtOffset = dataStart + data.size();
  const uint64_t nameTableOffset = fdtOffset + records * kFdtRecordSize;
  uint64_t tailAt = nameTableOffset + table.size();
  for (Block& b : tail) {
    b.offset = tailAt;
    tailAt += static_cast<uint64_t>(b.units) * unit;
  }

  // Gives an edit its target offset: a raw value shifted by 0 to 32 bits, the start of a block, a
  // block after the tables, or a point up to 255 bytes into a block. In the last mode 0x0210 means
  // 16 bytes into block 2. Edits never change a block's own offset, so their order does not matter
  // here.
  auto offsetOf = [&](uint8_t mode, uint32_t value, uint8_t field) -> uint64_t {
    switch (mode % 4) {
      case 0: return static_cast<uint64_t>(value) << (8 * ((field >> 4) % 5));
      case 1: return blocks.empty() ? 0 : blocks[value % blocks.size()].offset;
      case 2: return tail.empty() ? nameTableOffset : tail[value % tail.size()].offset;
      default: return blocks.empty() ? value & 0xFF : blocks[(value >> 8) % blocks.size()].offset + (value & 0xFF);
    }
  };

  PackHeader h;
  InitNewPackHeader(&h, unit, dataStart, static_cast<uint8_t>(r.unitCode >> 2 & 3) % 3);
  ComputeMd5(DefaultKeyText(), DefaultKeyLength(), h.keyDigest);
  for (size_t i = 0; i < 16; ++i) h.uuid[i] = static_cast<uint8_t>(0xA0 + i);
  h.fblHead = freeIndices.empty() ? 0 : blocks[freeIndices.front()].offset;
  h.fdtOffset = fdtOffset;
  h.fdtSize = static_cast<uint32_t>(records * kFdtRecordSize);
  h.nameTableOffset = nameTableOffset;
  h.nameTableSize = static_cast<uint32_t>(table.size());

  PackHeader backupHeader;
  std::vector<FreeBlock> backupFree;
  // Taken before the second pass, so edits to the units of a block do not reach the backup's free
  // records.
  for (size_t i : freeIndices) backupFree.push_back(FreeBlock{blocks[i].offset, blocks[i].units});
  // -1 means no cut, because 0 is a valid cut that empties the backup.
  int64_t backupCut = -1;
  std::vector<std::pair<size_t, const Edit*>> backupEdits;

  size_t tailSeen = 0;
  for (const Edit& edit : r.edits) {
    const uint64_t at = offsetOf(edit.mode, edit.value, edit.field);
    switch (edit.kind % 6) {
      case kEditEntry: {
        EntryFields& e = entries[edit.which % entries.size()];
        switch (edit.field % 8) {
          // An even mode stays within the names or one past the last, an odd one takes the raw
          // value.
          case 0: e.index = edit.mode & 1 ? edit.value : edit.value % (names.size() + 1); break;
          case 1: e.contentSize = edit.value; break;
          case 2: e.storedSize = edit.value; break;
          case 3: {
            static const uint32_t kFlags[5] = {kEntryDirectory, kEntryPlain, kEntryFiltered, 0x890, 0};
            e.flags = edit.mode & 1 ? edit.value : kFlags[edit.value % 5];
            break;
          }
          case 4: e.firstBlock = at; break;
          case 5: e.filterType = static_cast<uint8_t>(edit.value); break;
          case 6: e.sliceSize = edit.value; break;
          default: break;
        }
        break;
      }
      case kEditBlock: {
        if (blocks.empty()) break;
        Block& b = blocks[edit.which % blocks.size()];
        switch (edit.field % 3) {
          case 0: b.next = at; break;
          // Changes only what the header will say; the room of the block in the file stays, and so
          // do all later offsets. An even mode gives 0 to 7 units.
          case 1: b.units = edit.mode & 1 ? edit.value : edit.value % 8; break;
          default: b.badTag = true; break;
        }
        break;
      }
      case kEditHeader:
        switch (edit.field % 10) {
          case 0: h.fblHead = at; break;
          case 1: h.fdtOffset = at; break;
          case 2: h.fdtSize = edit.value; break;
          case 3: h.nameTableOffset = at; break;
          case 4: h.nameTableSize = edit.value; break;
          case 5: h.dataStart = at; break;
          case 6: h.unitSize = edit.value; break;
          case 7: h.dirty = static_cast<uint8_t>(edit.value); break;
          case 8: h.version = edit.value; break;
          default: h.packType = static_cast<uint8_t>(edit.value); break;
        }
        break;
      // Put off because the backup header starts as a copy of the pack header, which later edits
      // may still change.
      case kEditBackup: backupEdits.emplace_back(edit.field % 8, &edit); break;
      // Both passes visit the edits in the same order, so the n-th tail edit meets the n-th tail
      // block.
      case kEditTail: tail[tailSeen++].next = at; break;
      default: break;
    }
  }

  // The data area, then the tables, then the blocks after them.
  PackImage image;
  std::vector<uint8_t>& file = image.pack;
  // Holds room for the pack header, which is written last, and any gap before the data. The layout
  // keeps the original dataStart even when an edit changes the header field.
  file.assign(dataStart, 0);
  file.insert(file.end(), data.begin(), data.end());
  for (const Block& b : blocks) {
    EncodeBlockHeader(b.units, b.next, file.data() + b.offset);
    if (b.badTag) file[b.offset] = 'D';
  }
  std::vector<uint8_t> fdt(records * kFdtRecordSize);
  FdtCodec codec(mgr.GetFilter(3));
  size_t written = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Records close up over the dropped ones, so exactly the counted number is written and fdt is
    // filled to its end.
    if (dropped[i]) continue;
    if (!codec.Encode(entries[i], fdt.data() + written * kFdtRecordSize)) Fail("encoding an FDT record failed");
    ++written;
  }
  file.insert(file.end(), fdt.begin(), fdt.end());
  file.insert(file.end(), table.begin(), table.end());
  for (size_t i = 0; i < tail.size(); ++i) {
    const size_t at = file.size();
    file.resize(at + static_cast<size_t>(tail[i].units) * unit, 0);
    EncodeBlockHeader(tail[i].units, tail[i].next, file.data() + at);
    if (dataBlocks != 0) {
      // A tail block gets the payload of a data block, so a chain led here finds stored bytes
      // rather than zeros.
      const Block& from = blocks[tailSource[i] % dataBlocks];
      const uint64_t units = std::min<uint64_t>(tail[i].units, from.units);  // an edit may have set 0
      const size_t n = units == 0 ? 0 : static_cast<size_t>(units * unit - kBlockHeaderSize);
      // An edit may have raised from.units beyond the real block. A one-unit block at the end of
      // the data that claims 4 units would make the copy run into the tables.
      if (n != 0 && from.offset + kBlockHeaderSize + n <= fdtOffset)
        std::memcpy(file.data() + at + kBlockHeaderSize, file.data() + from.offset + kBlockHeaderSize, n);
    }
  }

  const uint8_t backupMode = r.backupCode % 4;
  // Modes 1 to 3 mark the pack dirty, whatever a header edit has set: with a complete backup, with
  // one itself marked dirty, or with none. This must come before the header is encoded.
  if (backupMode != 0) h.dirty = 1;
  EncodePackHeader(h, file.data());

  if (backupMode == 1 || backupMode == 2) {
    backupHeader = h;
    backupHeader.dirty = backupMode == 2 ? 1 : 0;
    for (const auto& [field, edit] : backupEdits) {
      const uint64_t at = offsetOf(edit->mode, edit->value, edit->field);
      switch (field) {
        case 0: backupHeader.fdtOffset = at; break;
        case 1: backupHeader.fdtSize = edit->value; break;
        case 2: backupHeader.nameTableOffset = at; break;
        case 3: backupHeader.nameTableSize = edit->value; break;
        case 4: backupHeader.dirty = static_cast<uint8_t>(edit->value); break;
        case 5: backupHeader.fblHead = at; break;
        case 6: backupCut = edit->value % 4096; break;
        // Adds a free record with any offset, live data included, and edit->which as its number of
        // units.
        default: backupFree.push_back(FreeBlock{at, edit->which}); break;
      }
    }
    // The backup holds header, FDT, name table and free records in a row. The table offsets in its
    // header refer to places in the pack, not in the backup.
    std::vector<uint8_t>& b = image.backup;
    b.resize(kPackHeaderSize);
    EncodePackHeader(backupHeader, b.data());
    b.insert(b.end(), fdt.begin(), fdt.end());
    b.insert(b.end(), table.begin(), table.end());
    for (const FreeBlock& f : backupFree) {
      uint8_t record[kBackupFreeRecordSize];
      EncodeBackupFreeRecord(f, record);
      b.insert(b.end(), record, record + kBackupFreeRecordSize);
    }
    // A cut can only shorten the backup, and it may fall inside the header or a record.
    if (backupCut >= 0 && static_cast<size_t>(backupCut) < b.size()) b.resize(static_cast<size_t>(backupCut));
    image.hasBackup = true;
    // The pack's own tables were being rewritten when the session stopped: the backup is what
    // brings them back.
    for (size_t i = fdtOffset; i < nameTableOffset + table.size() && i < file.size(); ++i) file[i] = 0xCD;
  }
  return image;
}

}  // namespace kaz::fuzz
