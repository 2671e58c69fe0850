// Internal controls of the process-wide usage report, for tests only (never exported).
#pragma once

#include <cstdint>
#include <string>

#include "report/report_config.h"

namespace kaz::report_testing {

// Drops the current report state (closing its socket) and builds it again as at load, but from
// "kaz_config.ini" in `configDirectory` and with `policy` for the collector-list exchange.
void ReloadUsageReport(const std::u16string& configDirectory, const CollectorQueryPolicy& policy);

// Drops the current report state and builds it again from explicit settings.
void ReloadUsageReportWith(const ReportConfig& config, const CollectorQueryPolicy& policy);

// What the current state holds.
int32_t ProjectId();
bool HasChannel();
// The chosen collector ("" and 0 without a channel).
std::string CollectorAddress();
uint32_t CollectorPort();

}  // namespace kaz::report_testing
