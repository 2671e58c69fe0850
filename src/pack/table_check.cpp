// The limits of Load, applied to tables before they are written.
#include "pack/table_check.h"

#include "foundation/error.h"
#include "pack/byte_order.h"
#include "pack/name_table.h"
#include "pack/pack_path.h"

namespace kaz {

// Header geometry is tested first, then a single pass pairs each slot with its name record and
// counts live entries for a last match against `entries`; the first mismatch decides the code
// returned.
int32_t CheckTablesForLoad(const PackHeader& header, const std::deque<NameSlot>& slots, uint64_t entries,
                           const std::string& names) {
  if (header.unitSize < 512 || header.dataStart < kPackHeaderSize || header.fdtOffset < header.dataStart ||
      header.nameTableOffset != header.fdtOffset + header.fdtSize || header.nameTableSize != names.size()) {
    return BadMagic;
  }
  if (header.fdtSize != entries * kFdtRecordSize) return BadFdtEntrySize;

  // The records are walked as Load parses them, over the very bytes that will be written.
  const auto* data = reinterpret_cast<const uint8_t*>(names.data());
  // Cannot wrap, as an fdtOffset below dataStart was refused above. Offsets 4096 and 8192 give
  // 4096, so a storedSize of 4097 fails.
  const uint64_t dataArea = header.fdtOffset - header.dataStart;
  size_t pos = 0;
  uint64_t live = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    // The length test below keeps pos within names.size(), so this unsigned subtraction cannot
    // wrap.
    if (names.size() - pos < kNameRecordPrefix) return NameTooLong;
    const uint32_t length = LoadU16(data + pos);
    if (length > kMaxNameBytes || names.size() - pos - kNameRecordPrefix < length) return NameTooLong;
    const NameSlot& slot = slots[i];
    // A slot without an entry still occupies a record: its length is checked and skipped, its
    // bytes are not compared.
    if (slot.entry != nullptr) {
      ++live;
      if (slot.entry->index != i || !IsValidPackName(slot.name) ||
          !DecodesTo(data + pos + kNameRecordPrefix, length, slot.name)) {
        return FdtNameMissing;
      }
      if (slot.entry->storedSize > dataArea) return BadFdtEntrySize;
    }
    pos += kNameRecordPrefix + length;
  }
  if (pos != names.size()) return NameTooLong;
  if (live != entries) return BadFdtEntrySize;
  return Success;
}

}  // namespace kaz
