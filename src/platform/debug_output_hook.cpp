// The test hook of the debugger output, the same on every platform.
#include "platform/debug_output_hook.h"

#include <mutex>

#include "platform/debug_output.h"

namespace kaz::platform {
namespace {

// Constant-initialised, so usable before and during the library's static construction and
// destruction; the hook exists only while a test has one installed, so nothing outlives an unload.
std::mutex g_hookMutex;
DebugOutputHook* g_hook = nullptr;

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

bool DeliverToDebugOutputHook(const std::u16string& line) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  if (g_hook == nullptr) return false;
  (*g_hook)(line);
  return true;
}

}  // namespace kaz::platform
