// The tests' OS helpers on Windows.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/os.h"

namespace kaz::support {

namespace {

// Text in UTF-8 is widened here before it goes to the wide-character Windows calls, while paths in
// the library's form are already UTF-16 and are copied unit by unit. A child is held by its
// process handle in handle_, where 0 means none: Start stores it, and Kill or Wait closes it and
// clears the field. Start changes the environment of the whole test process for a moment, so no
// other thread should read or change that variable meanwhile.
std::wstring Widen(const char* text) {
  std::wstring out;
  // With length -1 the count includes the terminating null: "ab" gives 3, cut back to 2 below. A
  // count of 1 is an empty text and 0 a failure; both return an empty string.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

const char* const kExecutableSuffix = ".exe";

// Both the process environment and the C runtime's copy change, whichever the reader uses.
bool SetEnvironment(const char* name, const char* value) {
  const std::wstring wideName = Widen(name);
  if (value == nullptr) {
    ::_wputenv_s(wideName.c_str(), L"");
    // The runtime call above may already have removed the variable from the process environment
    // too, so "not found" counts as success.
    return ::SetEnvironmentVariableW(wideName.c_str(), nullptr) != 0 ||
           ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  }
  const std::wstring wideValue = Widen(value);
  // The runtime cannot hold an empty value (setting one removes the variable); the process
  // environment can.
  ::_wputenv_s(wideName.c_str(), wideValue.c_str());
  // This call must come last: with an empty value the runtime call removes the variable, and this
  // one puts it back as set but empty.
  return ::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str()) != 0;
}

bool CurrentDirectory(std::u16string* out) {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::vector<wchar_t> buffer(n + 1);
  const DWORD got = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  // On success the count leaves out the null and so is below the buffer size. A larger one means
  // that the directory changed to a longer path between the two calls.
  if (got == 0 || got >= buffer.size()) return false;
  out->assign(buffer.data(), buffer.data() + got);
  return true;
}

bool ChangeDirectory(const std::u16string& path) {
  const std::wstring wide(path.begin(), path.end());
  return ::SetCurrentDirectoryW(wide.c_str()) != 0;
}

namespace {

// Grows or shrinks the open file to `size` bytes and tells what the file system holds for it.
bool ResizeAndMeasure(HANDLE h, uint64_t size, uint64_t* allocated) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the file pointer, so the pointer has to move first.
  if (!::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return false;
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info)) return false;
  *allocated = static_cast<uint64_t>(info.AllocationSize.QuadPart);
  return true;
}

}  // namespace

bool MakeSparseFile(const std::u16string& path, uint64_t size, std::string* why) {
  constexpr uint64_t kProbe = 64ull << 20;
  constexpr uint64_t kMostAllocated = 1ull << 20;
  const std::wstring wide(path.begin(), path.end());
  // CREATE_NEW fails on an existing file, so the deletion below can only hit a file made here.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = "cannot create the file";
    return false;
  }
  DWORD returned = 0;
  // Where the system cannot mark the file, the probe below tells whether it stays sparse anyway.
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  uint64_t allocated = 0;
  // Remembers which of the two sizes was tried last, for the message.
  uint64_t tried = kProbe;
  bool ok = ResizeAndMeasure(h, kProbe, &allocated) && allocated < kMostAllocated;
  if (ok) {
    tried = size;
    ok = ResizeAndMeasure(h, size, &allocated) && allocated < kMostAllocated;
  }
  // Read before CloseHandle and DeleteFileW, which can overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(wide.c_str());
    *why = "the file system does not keep a file of unwritten bytes sparse (" + std::to_string(tried) +
           " bytes: " + std::to_string(allocated) + " allocated, error " + std::to_string(error) + ")";
  }
  return ok;
}

uint64_t PeakMemoryBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return counters.PeakWorkingSetSize;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const std::string& test, const char* name, const std::string& value) {
  Kill();
  std::vector<wchar_t> self(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // A path that does not fit is cut and the buffer size returned, so n equal to the size means a
  // truncated name.
  if (n == 0 || n >= self.size()) return false;
  std::wstring line = L"\"" + std::wstring(self.data(), n) + L"\" --gtest_filter=" + Widen(test.c_str()) +
                      L" --gtest_also_run_disabled_tests";
  // The child takes the environment as it is at its creation: the variable is set for that
  // moment only.
  const std::wstring wideName = Widen(name);
  std::vector<wchar_t> old(32768);
  const DWORD had = ::GetEnvironmentVariableW(wideName.c_str(), old.data(), static_cast<DWORD>(old.size()));
  ::SetEnvironmentVariableW(wideName.c_str(), Widen(value.c_str()).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. Handles are not inherited, so the child does not keep the test's files open.
  const BOOL started = ::CreateProcessW(self.data(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &info);
  ::SetEnvironmentVariableW(wideName.c_str(), had != 0 && had < old.size() ? old.data() : nullptr);
  if (!started) return false;
  ::CloseHandle(info.hThread);
  handle_ = reinterpret_cast<uintptr_t>(info.hProcess);
  return true;
}

void ChildProcess::Kill() {
  if (handle_ == 0) return;
  // TerminateProcess returns before the process is gone; the wait afterwards is what lets a caller
  // reopen the files the child held.
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 137);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  handle_ = 0;
}

int ChildProcess::Wait() {
  if (handle_ == 0) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  // The code has to be read while the handle is still open. Codes above the range of int turn
  // negative: 0xC0000005, an access violation, comes back as -1073741819.
  const bool ok = ::GetExitCodeProcess(process, &code) != 0;
  ::CloseHandle(process);
  handle_ = 0;
  return ok ? static_cast<int>(code) : -1;
}

void SleepMilliseconds(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace kaz::support
#endif
