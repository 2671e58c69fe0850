// The Name Table: one record {length:2, UTF-8 bytes} per file index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "pack/file_entry.h"

namespace kaz {

// Parses `size` bytes of a Name Table and appends one slot without entry per record. Returns 0,
// or 60 (NameTooLong) for a record longer than 511 bytes or one that runs past the end (slots
// appended before stay). A name is decoded over its whole length: a zero byte inside it is kept
// (as U+0000), so such a name is never taken for a shorter one and fails the name check. A
// record whose bytes are not the UTF-8 form of the decoded name keeps them in the slot's `stored`.
// The names are kept in `arena` when one is given, else each in a block of its own.
int32_t ParseNameTable(const uint8_t* data, size_t size, std::deque<NameSlot>* slots,
                       NameArena* arena = nullptr);

// The bytes of a slot's record as the tables are written: the bytes it was read with when the
// name alone would not give them back, else the UTF-8 form of the name.
std::string NameRecordBytes(const NameSlot& slot);

// Whether a record of these bytes is read as exactly `name`.
bool DecodesTo(const uint8_t* bytes, size_t size, std::u16string_view name);

// The UTF-8 form of a name and its byte length (ASCII names are converted without a lookup).
std::string NameToUtf8(std::u16string_view name);
std::u16string NameFromUtf8(const uint8_t* bytes, size_t size);

// Appends the record of a name whose UTF-8 form is `utf8`. REQUIRES: utf8.size() <= 65535.
void AppendNameRecord(const std::string& utf8, std::string* out);

}  // namespace kaz
