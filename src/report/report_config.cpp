/*
 * Reads the collector settings from an ini file on top of the defaults in ReportConfig, leaving an
 * unusable host or port in a form that ReportHandle::Create refuses.
 */
#include "report/report_config.h"

#include "foundation/path.h"
#include "platform/ini.h"

namespace kaz {

ReportConfig ReadReportConfig(const std::u16string& directory) {
  ReportConfig config;
  const std::u16string file = JoinPath(directory, u"kaz_config.ini");
  config.projectId = platform::ReadIniInt(file, u"QOS", u"PROJ_ID", 0);
  std::u16string host;
  if (platform::ReadIniString(file, u"QOS", u"HOST", u"localhost", &host)) {
    config.endpoint.host = WideToAnsi(host);
  }
  int32_t port = platform::ReadIniInt(file, u"QOS", u"PORT", static_cast<int32_t>(config.endpoint.port));
  // Tested while still signed and 32 bits wide, so both -1 and 70000 become 0 instead of wrapping
  // into some other port.
  config.endpoint.port = (port >= 0 && port <= 0xFFFF) ? static_cast<uint32_t>(port) : 0;
  return config;
}

ReportConfig ReadReportConfigBesideExecutable() {
  std::u16string directory;
  if (!GetModuleDirectory(&directory)) return ReportConfig();
  return ReadReportConfig(directory);
}

}  // namespace kaz
