// The usage report: one UDP datagram to the collector for a few events of the library's life.
//
// Reporting is on when "kaz_config.ini" beside the host executable gives section "QOS" a
// non-zero "PROJ_ID". The configuration is read and the channel to the collector prepared once
// per process, at load (or at the first call, whichever comes first); both are released at
// unload. Without configuration nothing is ever sent.
#pragma once

#include <cstdint>

namespace kaz {

// Report types and the text each carries.
enum : int32_t {
  kReportPackRepaired = 0,        // the pack's path
  kReportPackRepairFailed = 1,    // the pack's path
  kReportPackUpgraded = 2,        // the pack's path
  kReportPackUpgradeFailed = 3,   // the pack's path
  kReportStatistics = 4,          // the statistics line of Uninit
};

// Sends one report of `reportType` with `text` (may be null: no text), converted to the ANSI
// code page; a text longer than 127 bytes there is shortened to "..." and its last part, cut
// between characters, so that it fits. Returns true when the datagram was handed to the network
// or the socket was momentarily busy; false when reporting is off, the channel could not be
// prepared, or sending failed. Never logs, never sets the error code; callers may ignore the
// result. Safe to call from several threads at once.
bool SendUsageReport(const char16_t* text, int32_t reportType);

}  // namespace kaz
