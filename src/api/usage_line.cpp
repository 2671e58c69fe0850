/*
 * Turns a root's read counters and its cache's figures into one line of text and passes it to the
 * usage report. The cache must not be cleared beforehand, because Clear also zeroes the counts
 * behind the hit ratio.
 */
#include "api/usage_line.h"

#include "foundation/log.h"
#include "report/usage_report.h"

namespace kaz {

std::u16string FormatStatisticsLine(const ReadStatistics& stats, const FileDataCache& cache) {
  const uint32_t n = stats.filesOpened;
  // Integer division drops the remainder: 10 bytes over 3 files gives 3.
  const uint32_t bytesPerFile = n ? stats.bytesRead / n : 0;
  const uint32_t storedPerFile = n ? stats.storedBytesOpened / n : 0;
  const uint32_t ticksPerFile = n ? stats.readClockTicks / n : 0;
  return FormatWide(1023, u"%d;%d;%d;%d;%d;%1.3f", static_cast<int32_t>(n),
                    static_cast<int32_t>(bytesPerFile), static_cast<int32_t>(storedPerFile),
                    static_cast<int32_t>(ticksPerFile), static_cast<int32_t>(cache.ByteLimit()),
                    cache.HitRatio());
}

void SendStatisticsLine(const ReadStatistics& stats, const FileDataCache& cache) {
  const std::u16string line = FormatStatisticsLine(stats, cache);
  SendUsageReport(line.c_str(), kReportStatistics);
}

}  // namespace kaz
