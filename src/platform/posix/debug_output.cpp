// Debugger output on POSIX: stderr, a log file, or nothing.
#if !defined(_WIN32)

#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include "platform/codepage.h"
#include "platform/debug_output_hook.h"
#include "platform/env.h"

namespace kaz::platform {
namespace {

// Sends a debug line to the first place that takes it: the hook, then the target named by
// KAZ_DEBUG_OUTPUT, or stderr when that is not set. The value "off" drops the line; other values
// are used as the path of a log file. Failures are dropped silently, as the caller gets no result.
void WriteAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void WriteDebugOutput(const std::u16string& line) {
  if (DeliverToDebugOutputHook(line)) return;
  std::string target;
  bool redirected = GetEnvironmentValue("KAZ_DEBUG_OUTPUT", &target);
  if (redirected && target == "off") return;
  std::string bytes = Utf16ToUtf8(line.data(), line.size());
  if (!redirected) {
    WriteAll(STDERR_FILENO, bytes);
    return;
  }
  // Opened and closed for each line; O_APPEND puts each write at the current end, also when
  // several processes share the file.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, bytes);
  ::close(fd);
}

}  // namespace kaz::platform

#endif  // !_WIN32
