/*
 * Copies what is known of one entry into a FileInfo record. The name goes through SetFileInfoName,
 * whose result only reports whether it was cut; the other fields are filled either way.
 */
#include "fs/file_info_fill.h"

namespace kaz {

bool SetFileInfoName(FileInfo* info, const char16_t* name, size_t length) {
  bool whole = true;
  if (length > kFileInfoNameUnits) {
    whole = false;
    length = kFileInfoNameUnits;
    const char16_t last = name[length - 1];
    // A 512-unit name is cut to 511 units, or to 510 when unit 510 is a high surrogate.
    if (last >= 0xD800 && last <= 0xDBFF) {
      --length;  // the high half of a pair whose low half does not fit
    }
  }
  for (size_t i = 0; i < length; ++i) {
    info->name[i] = static_cast<KAZ_WCHAR>(name[i]);
  }
  info->name[length] = 0;
  return whole;
}

bool SetFileInfoName(FileInfo* info, const std::u16string& name) {
  return SetFileInfoName(info, name.data(), name.size());
}

bool FillFileInfo(FileInfo* info, const std::u16string& name, uint32_t size, uint32_t fileIndex,
                  uint32_t attributes, uint32_t sliceSize, uint8_t filterType) {
  const bool whole = SetFileInfoName(info, name);
  info->size = size;
  info->fileIndex = fileIndex;
  info->attributes = attributes;
  info->sliceSize = sliceSize;
  info->filterType = filterType;
  return whole;
}

}  // namespace kaz
