// The limits Load applies to a pack's header and tables, checked on tables about to be written.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "pack/file_entry.h"
#include "pack/pack_format.h"

namespace kaz {

// Checks the header and tables a table write is about to put on disk: `names` is the Name
// Table exactly as it will be written (one record per slot of `slots`, in index order) and
// `entries` the number of FDT records. A write that passes gives a pack that Load accepts and
// reads back as these slots. Returns 0, or the code Load would fail with: 16 an impossible
// geometry (unit size, data start, tables apart or sizes that are not those of the tables),
// 18 an FDT size that is not 55 per entry or a stored size beyond the data area, 60 a record of
// more than 511 bytes or a Name Table that does not hold exactly one record per slot, 20 a live
// entry whose name is not a valid pack name, would be read back as another name, or whose index
// is not its slot.
int32_t CheckTablesForLoad(const PackHeader& header, const std::deque<NameSlot>& slots, uint64_t entries,
                           const std::string& names);

}  // namespace kaz
