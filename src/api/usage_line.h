// The statistics line a root sends to the usage report when it shuts down.
#pragma once

#include <string>

#include "cache/file_data_cache.h"
#include "fs/read_statistics.h"

namespace kaz {

// "%d;%d;%d;%d;%d;%1.3f": files opened, then bytes read, stored bytes opened and read ticks each
// divided by the files opened (0 when none were), the cache's byte limit and its hit ratio.
std::u16string FormatStatisticsLine(const ReadStatistics& stats, const FileDataCache& cache);

// Hands the line to the usage report as a report of type 4.
void SendStatisticsLine(const ReadStatistics& stats, const FileDataCache& cache);

}  // namespace kaz
