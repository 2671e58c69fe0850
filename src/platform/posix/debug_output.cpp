// Debugger output on POSIX: stderr, a log file, or nothing.
#if !defined(_WIN32)

#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/codepage.h"
#include "platform/env.h"

namespace kaz::platform {
namespace {

// Constant-initialised, so usable before and during the library's static construction and
// destruction; the hook exists only while a test has one installed, so nothing outlives an unload.
std::mutex g_hookMutex;
DebugOutputHook* g_hook = nullptr;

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

void SetDebugOutputHook(DebugOutputHook hook) {
  DebugOutputHook* previous;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    previous = g_hook;
    g_hook = hook ? new DebugOutputHook(std::move(hook)) : nullptr;
  }
  delete previous;
}

void WriteDebugOutput(const std::u16string& line) {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hook != nullptr) {
      (*g_hook)(line);
      return;
    }
  }
  std::string target;
  bool redirected = GetEnvironmentValue("KAZ_DEBUG_OUTPUT", &target);
  if (redirected && target == "off") return;
  std::string bytes = Utf16ToUtf8(line.data(), line.size());
  if (!redirected) {
    WriteAll(STDERR_FILENO, bytes);
    return;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, bytes);
  ::close(fd);
}

}  // namespace kaz::platform

#endif  // !_WIN32
