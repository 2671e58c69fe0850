// Name Table records.
#include "pack/name_table.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/error.h"
#include "foundation/path.h"
#include "pack/byte_order.h"
#include "pack/pack_format.h"

namespace kaz {

std::string NameToUtf8(const std::u16string& name) {
  bool ascii = true;
  for (char16_t c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return WideToUtf8(name);
  std::string out(name.size(), '\0');
  for (size_t i = 0; i < name.size(); ++i) out[i] = static_cast<char>(name[i]);
  return out;
}

std::u16string NameFromUtf8(const uint8_t* bytes, size_t size) {
  bool ascii = true;
  bool hasZero = false;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] >= 0x80) ascii = false;
    if (bytes[i] == 0) hasZero = true;
  }
  if (ascii) return std::u16string(bytes, bytes + size);
  if (!hasZero) return Utf8ToWide(std::string(reinterpret_cast<const char*>(bytes), size));
  // The converter stops at a zero byte: convert the pieces and keep the zeros between them.
  std::u16string out;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || bytes[i] == 0) {
      if (i > start) out += Utf8ToWide(std::string(reinterpret_cast<const char*>(bytes + start), i - start));
      if (i < size) out.push_back(u'\0');
      start = i + 1;
    }
  }
  return out;
}

int32_t ParseNameTable(const uint8_t* data, size_t size, std::deque<NameSlot>* slots) {
  size_t pos = 0;
  while (pos < size) {
    if (size - pos < kNameRecordPrefix) return NameTooLong;
    const uint32_t length = LoadU16(data + pos);
    if (length > kMaxNameBytes || size - pos - kNameRecordPrefix < length) return NameTooLong;
    const uint8_t* bytes = data + pos + kNameRecordPrefix;
    NameSlot slot;
    slot.name = NameFromUtf8(bytes, length);
    // ASCII names (zero bytes included) come back from their name; others are compared.
    bool ascii = true;
    for (uint32_t i = 0; i < length && ascii; ++i) ascii = bytes[i] < 0x80;
    if (!ascii) {
      const std::string again = NameToUtf8(slot.name);
      if (again.size() != length || std::memcmp(again.data(), bytes, length) != 0) {
        slot.stored = std::make_unique<std::string>(reinterpret_cast<const char*>(bytes), length);
      }
    }
    slots->push_back(std::move(slot));
    pos += kNameRecordPrefix + length;
  }
  return Success;
}

std::string NameRecordBytes(const NameSlot& slot) {
  return slot.stored == nullptr ? NameToUtf8(slot.name) : *slot.stored;
}

bool DecodesTo(const uint8_t* bytes, size_t size, const std::u16string& name) {
  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = bytes[i] < 0x80;
  if (ascii) return name.size() == size && std::equal(bytes, bytes + size, name.begin());
  return NameFromUtf8(bytes, size) == name;
}

void AppendNameRecord(const std::string& utf8, std::string* out) {
  uint8_t prefix[kNameRecordPrefix];
  StoreU16(prefix, static_cast<uint16_t>(utf8.size()));
  out->append(reinterpret_cast<const char*>(prefix), kNameRecordPrefix);
  out->append(utf8);
}

}  // namespace kaz
