// Captures diagnostic lines for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/debug_output.h"

namespace kaz::test {

// The hook captures a raw pointer to this object, so copying is deleted and the destructor clears
// the hook. Captures must not overlap: destroying one sets the hook to nullptr instead of
// restoring an earlier one.
class LogCapture {
 public:
  LogCapture() {
    platform::SetDebugOutputHook([this](const std::u16string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { platform::SetDebugOutputHook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::u16string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::u16string> lines_;
};

}  // namespace kaz::test
