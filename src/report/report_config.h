// The usage report's settings, read from "kaz_config.ini".
#pragma once

#include <cstdint>
#include <string>

#include "report/report_handle.h"

namespace kaz {

// Section "QOS": PROJ_ID (the project number, 0 = reporting off), HOST and PORT (the collector
// endpoint). The default endpoint is this machine's "localhost", which resolves through the
// hosts file without a name server.
struct ReportConfig {
  int32_t projectId = 0;
  CollectorEndpoint endpoint{"localhost", 8000};
};

// Reads the settings of "kaz_config.ini" in `directory` (Windows form). Missing file, section
// or keys keep the defaults. A HOST that does not convert to the ANSI code page becomes empty
// (and so unusable); a PORT outside 0 to 65535 becomes 0 (unusable).
ReportConfig ReadReportConfig(const std::u16string& directory);

// The settings beside the process executable; the defaults when its directory is unknown.
ReportConfig ReadReportConfigBesideExecutable();

}  // namespace kaz
