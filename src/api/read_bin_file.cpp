/*
 * Parses a sequence file into groups, each a pack's identity with its ordered file indices. The
 * file is loaded whole and closed before parsing, so the parser works on memory and needs only
 * bounds checks. Groups are appended as they are met, and a fault ends the parse without taking
 * back those already added.
 */
#include "api/read_bin_file.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "io/windows_io.h"

namespace kaz {

namespace {

// Assembles a little-endian value byte by byte, so `p` needs no alignment: 01 02 00 00 gives 513.
// The casts come before the shifts because a plain byte would be promoted to signed int.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// 16 bytes of pack identity followed by a 4-byte index count.
constexpr uint32_t kGroupHeaderSize = 20;

}  // namespace

bool ReadBinFile(const std::u16string& path, std::vector<SequenceGroup>* groups) {
  const char16_t* name = path.c_str();
  WindowsIO io;
  const IOHandle h = io.OpenFile(path, true, false, kOpenExisting);
  if (h == 0) {
    SetLastErrorCode(OpenFailed);
    LogError(u"ReadBinFile() 二进制文件：%s，打开失败", name);
    return false;
  }
  const int64_t size = QueryFileSize(io, h);
  if (size < 0) {
    LogError(u"ReadBinFile() 二进制文件：%s，获取文件长度失败", name);
    io.CloseFile(h);
    return false;
  }
  if (size == 0) {
    LogError(u"ReadBinFile() 二进制文件：%s，文件长度为0", name);
    io.CloseFile(h);
    return false;
  }
  Buffer data;
  // A file beyond 4 GiB cannot be held in one buffer; it is reported like a failed allocation.
  if (size > UINT32_MAX || !data.SetBufferSize(static_cast<uint32_t>(size))) {
    if (size > UINT32_MAX) SetLastErrorCode(OutOfMemory);
    LogError(u"ReadBinFile() 二进制文件：%s，分配内存(%u字节)失败", name,
             static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)));
    io.CloseFile(h);
    return false;
  }
  const uint32_t total = static_cast<uint32_t>(size);
  uint32_t read = 0;
  if (!io.ReadFile(h, data.Data(), total, &read) || read != total) {
    SetLastErrorCode(ReadFailed);
    LogError(u"ReadBinFile() 二进制文件：%s，文件读取失败", name);
    io.CloseFile(h);
    return false;
  }
  io.CloseFile(h);

  const uint8_t* p = data.Data();
  if (total < 4 || p[0] != 'D' || p[1] != 'A' || p[2] != 'T' || p[3] != 'A') {
    LogError(u"ReadBinFile() 二进制文件：%s，校验失败", name);
    return false;
  }
  // Parsing starts after the 4-byte mark. A 32-byte file with one group of two indices moves `at`
  // from 4 to 24 to 32 and ends; a file of just the mark succeeds with no groups.
  uint32_t at = 4;
  while (at < total) {
    groups->emplace_back();
    SequenceGroup& group = groups->back();
    const uint32_t left = total - at;
    if (left < kGroupHeaderSize) {
      LogError(u"ReadBinFile() 二进制文件：%s，解析失败", name);
      return false;
    }
    std::copy(p + at, p + at + 16, group.uuid.begin());
    const uint32_t count = GetU32(p + at + 16);
    at += kGroupHeaderSize;
    // Multiplied in 64 bits, since a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // pass. Checking before the reserve also keeps a damaged count from asking for a huge
    // allocation.
    if (static_cast<uint64_t>(count) * 4 > total - at) {
      LogError(u"ReadBinFile() 二进制文件：%s，解析失败", name);
      return false;
    }
    group.fileIndices.reserve(count);
    for (uint32_t i = 0; i < count; ++i, at += 4) {
      const uint32_t index = GetU32(p + at);
      // The list keeps order and repeats, the set drops repeats: 7, 3, 7 gives three list entries
      // and two set members.
      group.fileIndices.push_back(index);
      group.indexSet.insert(index);
    }
  }
  return true;
}

}  // namespace kaz
