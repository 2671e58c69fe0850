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

const char16_t* NameArena::Store(std::u16string_view name) {
  const size_t units = name.size() + 1;
  if (room_ - used_ < units) {
    const size_t size = std::max(units, kBlockUnits);
    blocks_.push_back(std::unique_ptr<char16_t[]>(new char16_t[size]));  // not zeroed: filled as used
    used_ = 0;
    room_ = size;
  }
  char16_t* at = blocks_.back().get() + used_;
  std::copy(name.begin(), name.end(), at);
  at[name.size()] = 0;
  used_ += units;
  return at;
}

void NameArena::Clear() {
  blocks_ = std::vector<std::unique_ptr<char16_t[]>>();
  used_ = 0;
  room_ = 0;
}

PackName& PackName::operator=(PackName&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    owned_ = other.owned_;
    other.data_ = u"";
    other.size_ = 0;
    other.owned_ = false;
  }
  return *this;
}

void PackName::Set(std::u16string_view name, NameArena* arena) {
  const char16_t* data;
  if (arena != nullptr) {
    data = arena->Store(name);
  } else {
    char16_t* own = new char16_t[name.size() + 1];
    std::copy(name.begin(), name.end(), own);
    own[name.size()] = 0;
    data = own;
  }
  Release();
  data_ = data;
  size_ = static_cast<uint32_t>(name.size());
  owned_ = arena == nullptr;
}

void PackName::Release() {
  if (owned_) delete[] data_;
  data_ = u"";
  size_ = 0;
  owned_ = false;
}

std::string NameToUtf8(std::u16string_view name) {
  bool ascii = true;
  for (char16_t c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return WideToUtf8(std::u16string(name));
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
  // The range constructor widens each byte to one code unit and takes its length from the range,
  // so zero bytes survive here too.
  if (ascii) return std::u16string(bytes, bytes + size);
  if (!hasZero) return Utf8ToWide(std::string(reinterpret_cast<const char*>(bytes), size));
  // The converter stops at a zero byte: convert the pieces and keep the zeros between them.
  std::u16string out;
  size_t start = 0;
  // Running to i == size flushes the last piece. For C3 A9 00 61, i = 2 converts the first two
  // bytes and adds a zero, and i = 4 converts the final byte without adding one.
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || bytes[i] == 0) {
      if (i > start) out += Utf8ToWide(std::string(reinterpret_cast<const char*>(bytes + start), i - start));
      if (i < size) out.push_back(u'\0');
      start = i + 1;
    }
  }
  return out;
}

int32_t ParseNameTable(const uint8_t* data, size_t size, std::deque<NameSlot>* slots, NameArena* arena) {
  size_t pos = 0;
  char16_t units[kMaxNameBytes];
  while (pos < size) {
    if (size - pos < kNameRecordPrefix) return NameTooLong;
    const uint32_t length = LoadU16(data + pos);
    if (length > kMaxNameBytes || size - pos - kNameRecordPrefix < length) return NameTooLong;
    const uint8_t* bytes = data + pos + kNameRecordPrefix;
    NameSlot slot;
    // ASCII names (zero bytes included) are their bytes and come back from their name; others
    // are converted and compared.
    bool ascii = true;
    for (uint32_t i = 0; i < length && ascii; ++i) ascii = bytes[i] < 0x80;
    if (ascii) {
      std::copy(bytes, bytes + length, units);
      slot.name = PackName(std::u16string_view(units, length), arena);
    } else {
      slot.name = PackName(NameFromUtf8(bytes, length), arena);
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

bool DecodesTo(const uint8_t* bytes, size_t size, std::u16string_view name) {
  bool ascii = true;
  for (size_t i = 0; i < size && ascii; ++i) ascii = bytes[i] < 0x80;
  if (ascii) return name.size() == size && std::equal(bytes, bytes + size, name.begin());
  return NameFromUtf8(bytes, size) == name;
}

void AppendNameRecord(const std::string& utf8, std::string* out) {
  uint8_t prefix[kNameRecordPrefix];
  // The prefix counts UTF-8 bytes, not UTF-16 units.
  StoreU16(prefix, static_cast<uint16_t>(utf8.size()));
  out->append(reinterpret_cast<const char*>(prefix), kNameRecordPrefix);
  out->append(utf8);
}

}  // namespace kaz
