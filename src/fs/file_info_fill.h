// Filling the host's FileInfo record (include/kaz.h) from what a file system knows of an entry.
#pragma once

#include <cstdint>
#include <string>

#include "kaz.h"

namespace kaz {

// Units of FileInfo::name that can hold text; one more holds the terminating zero.
constexpr size_t kFileInfoNameUnits = 511;

// Writes `name` and a terminating zero into info->name, never past the field. A name of more than
// 511 units is cut to fit (before a split surrogate pair, so the text stays valid UTF-16) and the
// result is false; true when the whole name fits.
bool SetFileInfoName(FileInfo* info, const char16_t* name, size_t length);
bool SetFileInfoName(FileInfo* info, const std::u16string& name);

// Fills every field but the padding. Returns what SetFileInfoName returns for the name.
bool FillFileInfo(FileInfo* info, const std::u16string& name, uint32_t size, uint32_t fileIndex,
                  uint32_t attributes, uint32_t sliceSize, uint8_t filterType);

}  // namespace kaz
