// Debugger output on Windows: OutputDebugStringW, a log file, or nothing.
#if defined(_WIN32)

#include "platform/debug_output.h"

#include "platform/codepage.h"
#include "platform/debug_output_hook.h"
#include "platform/env.h"
#include "platform/win32/windows_api.h"

namespace kaz::platform {
namespace {

// Hands a debug line to the first taker: the hook, then the target chosen by KAZ_DEBUG_OUTPUT,
// then the debugger. The value "off" drops the line, and any other non-empty value names a file
// that is opened, appended to and closed again for each line. If that file cannot be opened, the
// line is lost without a report.
void AppendToFile(const std::string& target, const std::string& bytes) {
  std::u16string path = Utf8ToUtf16(target.data(), target.size());
  HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(h);
}

}  // namespace

void WriteDebugOutput(const std::u16string& line) {
  if (DeliverToDebugOutputHook(line)) return;
  std::string target;
  // Read again for each line the hook did not take, so a change of the variable works from the
  // next line on.
  const bool redirected = GetEnvironmentValue("KAZ_DEBUG_OUTPUT", &target);
  if (redirected && target == "off") return;
  if (redirected && !target.empty()) {
    AppendToFile(target, Utf16ToUtf8(line.data(), line.size()));
    return;
  }
  ::OutputDebugStringW(win32::Wide(line).c_str());
}

}  // namespace kaz::platform

#endif  // _WIN32
