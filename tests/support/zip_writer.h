// ZIP archives for the tests, written byte by byte from the format (local headers, central
// directory, end record), independent of the reader the library uses. Entries are stored, or
// "deflated" as deflate streams of stored blocks, which a reader must still refuse to take as a
// stored pack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kaz::support {

struct ZipEntry {
  std::string name;  // UTF-8, or the ANSI code page's bytes when `utf8Name` is false
  std::vector<uint8_t> data;
  bool deflated = false;
  bool utf8Name = true;  // a non-ASCII UTF-8 name sets the UTF-8 flag
};

inline uint32_t ZipCrc32(const std::vector<uint8_t>& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A deflate stream of stored blocks of at most 65535 bytes each.
inline std::vector<uint8_t> DeflateStored(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  size_t at = 0;
  do {
    const size_t n = data.size() - at > 65535 ? 65535 : data.size() - at;
    const bool last = at + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < data.size());
  return out;
}

inline std::vector<uint8_t> BuildZip(const std::vector<ZipEntry>& entries) {
  std::vector<uint8_t> out, central;
  auto put16 = [](std::vector<uint8_t>* v, uint32_t x) {
    v->push_back(static_cast<uint8_t>(x));
    v->push_back(static_cast<uint8_t>(x >> 8));
  };
  auto put32 = [&](std::vector<uint8_t>* v, uint32_t x) {
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
  };
  for (const ZipEntry& e : entries) {
    const std::vector<uint8_t> stored = e.deflated ? DeflateStored(e.data) : e.data;
    const uint32_t crc = ZipCrc32(e.data);
    bool ascii = true;
    for (unsigned char c : e.name) ascii = ascii && c < 0x80;
    const uint32_t flags = ascii || !e.utf8Name ? 0 : 0x800;
    const uint32_t method = e.deflated ? 8 : 0;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    // Local header: version 20, flags, method, time 0, date 1980-01-01.
    put32(&out, 0x04034B50);
    put16(&out, 20);
    put16(&out, flags);
    put16(&out, method);
    put16(&out, 0);
    put16(&out, 0x21);
    put32(&out, crc);
    put32(&out, static_cast<uint32_t>(stored.size()));
    put32(&out, static_cast<uint32_t>(e.data.size()));
    put16(&out, static_cast<uint32_t>(e.name.size()));
    put16(&out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), stored.begin(), stored.end());
    // Central directory entry.
    put32(&central, 0x02014B50);
    put16(&central, 20);
    put16(&central, 20);
    put16(&central, flags);
    put16(&central, method);
    put16(&central, 0);
    put16(&central, 0x21);
    put32(&central, crc);
    put32(&central, static_cast<uint32_t>(stored.size()));
    put32(&central, static_cast<uint32_t>(e.data.size()));
    put16(&central, static_cast<uint32_t>(e.name.size()));
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0);
    put32(&central, 0);
    put32(&central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(&out, 0x06054B50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, static_cast<uint32_t>(entries.size()));
  put16(&out, static_cast<uint32_t>(entries.size()));
  put32(&out, static_cast<uint32_t>(central.size()));
  put32(&out, centralOffset);
  put16(&out, 0);
  return out;
}

}  // namespace kaz::support
