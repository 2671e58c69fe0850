// Windows only: what a debugger would read from OutputDebugString while a capture is alive.
// OutputDebugStringW (and A) raise a debug-print exception that a debugger turns into its event;
// a vectored handler sees the same exception first, in this process, and lets it go on.
#pragma once
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace kaz::support {

class DebuggerOutputCapture {
 public:
  DebuggerOutputCapture() {
    Instance() = this;
    handler_ = ::AddVectoredExceptionHandler(1, &DebuggerOutputCapture::OnException);
  }
  ~DebuggerOutputCapture() {
    if (handler_ != nullptr) ::RemoveVectoredExceptionHandler(handler_);
    Instance() = nullptr;
  }
  DebuggerOutputCapture(const DebuggerOutputCapture&) = delete;
  DebuggerOutputCapture& operator=(const DebuggerOutputCapture&) = delete;

  bool ok() const { return handler_ != nullptr; }

  // Each string as it was raised: wide strings as they are, narrow ones (the system's ANSI
  // rendering of a wide call, on systems that pass it on so) converted from the ANSI code page.
  std::vector<std::wstring> Strings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return strings_;
  }
  // Whether any string came wide.
  bool SawWide() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sawWide_;
  }

 private:
  static constexpr DWORD kPrintNarrow = 0x40010006;  // DBG_PRINTEXCEPTION_C
  static constexpr DWORD kPrintWide = 0x4001000A;    // DBG_PRINTEXCEPTION_WIDE_C

  static DebuggerOutputCapture*& Instance() {
    static DebuggerOutputCapture* instance = nullptr;
    return instance;
  }

  static LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    DebuggerOutputCapture* self = Instance();
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (self == nullptr || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    // Parameters: the length including the terminator, then the text.
    const size_t length = static_cast<size_t>(r->ExceptionInformation[0]);
    const void* text = reinterpret_cast<const void*>(r->ExceptionInformation[1]);
    if (text == nullptr || length == 0) return EXCEPTION_CONTINUE_SEARCH;
    if (r->ExceptionCode == kPrintWide) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->strings_.emplace_back(static_cast<const wchar_t*>(text), length - 1);
      self->sawWide_ = true;
      self->skipNarrow_ = true;
    } else if (r->ExceptionCode == kPrintNarrow) {
      const char* narrow = static_cast<const char*>(text);
      const int units = ::MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(length - 1), nullptr, 0);
      std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
      if (units > 0) ::MultiByteToWideChar(CP_ACP, 0, narrow, static_cast<int>(length - 1), &wide[0], units);
      std::lock_guard<std::mutex> lock(self->mutex_);
      // A wide call on newer systems raises the wide exception and then, for older debuggers,
      // the narrow one: keep one copy.
      if (self->skipNarrow_) {
        self->skipNarrow_ = false;
      } else {
        self->strings_.push_back(wide);
      }
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  void* handler_ = nullptr;
  std::mutex mutex_;
  std::vector<std::wstring> strings_;
  bool sawWide_ = false;
  bool skipNarrow_ = false;
};

}  // namespace kaz::support

#endif  // _WIN32
