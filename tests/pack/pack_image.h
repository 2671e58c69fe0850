// Packs and ZIP archives built byte by byte, for tests that need layouts the writer never makes.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filters/crc32.h"
#include "filters/md5.h"
#include "pack/byte_order.h"
#include "pack/fdt_codec.h"
#include "pack_test_util.h"

namespace kaz::packtest {

constexpr uint32_t kImageUnit = 512;
constexpr uint64_t kImageDataStart = 512;

// A pack of unit 512: header, data blocks, FDT, Name Table. Entries and names are given
// separately so that a case can break the link between them.
struct PackImage {
  std::vector<std::string> names{"\\"};
  std::vector<EntryFields> entries{EntryFields{0, 0, 0, kEntryDirectory, 0, 0, 0}};
  std::vector<uint8_t> data;  // the data area, from dataStart
  uint64_t fblHead = 0;
  // Changes applied to the finished FDT bytes, the finished header, and the whole file.
  std::function<void(std::vector<uint8_t>&)> editFdt;
  std::function<void(PackHeader&)> editHeader;
  std::function<void(std::vector<uint8_t>&)> editFile;

  // Adds a block of `units` units at the end of the data area; returns its offset.
  uint64_t AddBlock(uint32_t units, uint64_t next, const std::vector<uint8_t>& payload) {
    const uint64_t offset = kImageDataStart + data.size();
    data.resize(data.size() + static_cast<size_t>(units) * kImageUnit);
    EncodeBlockHeader(units, next, data.data() + (offset - kImageDataStart));
    if (!payload.empty()) std::memcpy(data.data() + (offset - kImageDataStart) + 16, payload.data(), payload.size());
    return offset;
  }
  void SetNext(uint64_t block, uint64_t next) { StoreU64(data.data() + (block - kImageDataStart) + 8, next); }
  void SetUnits(uint64_t block, uint32_t units) { StoreU32(data.data() + (block - kImageDataStart) + 4, units); }
  // Writes a block header at `offset` inside the data area, over whatever lies there.
  void PutHeader(uint64_t offset, uint32_t units, uint64_t next) {
    EncodeBlockHeader(units, next, data.data() + (offset - kImageDataStart));
  }
  // Where the Name Table ends in the built file (with the FDT and names as they are now).
  uint64_t TablesEnd() const {
    uint64_t end = kImageDataStart + data.size() + entries.size() * kFdtRecordSize;
    for (const std::string& n : names) end += 2 + n.size();
    return end;
  }

  std::vector<uint8_t> Build(IRWFilter* aes) const {
    std::vector<uint8_t> fdt(entries.size() * kFdtRecordSize);
    FdtCodec codec(aes);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(codec.Encode(entries[i], fdt.data() + i * kFdtRecordSize));
    if (editFdt) editFdt(fdt);
    std::string table;
    for (const std::string& n : names) {
      table.push_back(static_cast<char>(n.size() & 0xFF));
      table.push_back(static_cast<char>(n.size() >> 8));
      table += n;
    }
    PackHeader h;
    InitNewPackHeader(&h, kImageUnit, kImageDataStart, 0);
    ComputeMd5(kKey.data(), kKey.size(), h.keyDigest);
    h.fblHead = fblHead;
    h.fdtOffset = kImageDataStart + data.size();
    h.fdtSize = static_cast<uint32_t>(fdt.size());
    h.nameTableOffset = h.fdtOffset + fdt.size();
    h.nameTableSize = static_cast<uint32_t>(table.size());
    if (editHeader) editHeader(h);
    std::vector<uint8_t> file(kImageDataStart);
    EncodePackHeader(h, file.data());
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), fdt.begin(), fdt.end());
    file.insert(file.end(), table.begin(), table.end());
    if (editFile) editFile(file);
    return file;
  }

  void AddEntry(const std::string& name, uint32_t flags, uint32_t storedSize = 0, uint64_t firstBlock = 0) {
    EntryFields f;
    f.index = static_cast<uint32_t>(names.size());
    f.flags = flags;
    f.storedSize = storedSize;
    f.contentSize = storedSize;
    f.firstBlock = firstBlock;
    names.push_back(name);
    entries.push_back(f);
  }
};

// A ZIP archive holding one entry stored without compression.
inline std::vector<uint8_t> StoredZip(const std::string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  auto u16 = [&out](uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const uint32_t crc = Crc32(data.data(), data.size());
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint32_t nameLength = static_cast<uint32_t>(name.size());
  u32(0x04034b50); u16(20); u16(0); u16(0); u16(0); u16(0x21);
  u32(crc); u32(size); u32(size); u16(nameLength); u16(0);
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t directory = static_cast<uint32_t>(out.size());
  u32(0x02014b50); u16(20); u16(20); u16(0); u16(0); u16(0); u16(0x21);
  u32(crc); u32(size); u32(size); u16(nameLength); u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
  out.insert(out.end(), name.begin(), name.end());
  const uint32_t directorySize = static_cast<uint32_t>(out.size()) - directory;
  u32(0x06054b50); u16(0); u16(0); u16(1); u16(1); u32(directorySize); u32(directory); u16(0);
  return out;
}

}  // namespace kaz::packtest
