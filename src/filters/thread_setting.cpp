/*
 * Reads thread counts from the environment or the ini file, where 0 means that the source gives
 * none and the caller can try another.
 */
#include "filters/thread_setting.h"

#include <cstdlib>
#include <string>

#include "foundation/path.h"
#include "platform/env.h"
#include "platform/ini.h"

namespace kaz {

uint32_t ClampThreadCount(long n) {
  if (n < 1) return 1;
  return n > static_cast<long>(kMaxWorkerThreads) ? kMaxWorkerThreads : static_cast<uint32_t>(n);
}

uint32_t EnvironmentThreadCount(const char* name) {
  std::string text;
  if (!platform::GetEnvironmentValue(name, &text) || text.empty()) return 0;
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The number must reach the end of the text: "8" gives 8, "8x" and "-2" give 0, "200" gives 64.
  return end != nullptr && *end == '\0' && n > 0 ? ClampThreadCount(n) : 0;
}

uint32_t ConfiguredThreadCount(const char16_t* key) {
  std::u16string directory;
  if (!GetModuleDirectory(&directory)) return 0;
  const int32_t value = platform::ReadIniInt(JoinPath(directory, u"kaz_config.ini"), u"KAZ", key, 0);
  return value > 0 ? ClampThreadCount(value) : 0;
}

}  // namespace kaz
