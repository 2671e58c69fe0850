// Running the kaz tool as a child process on Windows: CreateProcessW with pipes for standard
// output and error, an environment block of its own and the wide command line.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "tool_runner.h"

namespace kaztest {

const bool kTerminalAvailable = false;
uint32_t TestProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

const bool kFileSizeLimitAvailable = false;
const bool kLibraryLinesOnStderr = false;

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// The build's paths are given in the form of the machine that built them ("/work/..." under
// wine); the full form, taken once at start, no longer depends on the current directory.
std::wstring FullPath(const char* path) {
  wchar_t buffer[32768];
  const DWORD n = ::GetFullPathNameW(Wide(path).c_str(), 32768, buffer, nullptr);
  return n != 0 && n < 32768 ? std::wstring(buffer, n) : Wide(path);
}

const std::wstring& ToolPath() {
  static const std::wstring path = FullPath(KAZ_TOOL_PATH);
  return path;
}

const std::wstring& LibraryPath() {
  static const std::wstring path = FullPath(KAZ_LIBRARY_PATH);
  return path;
}

// One argument as the C runtime of the child parses it back (backslashes double only before
// a quote).
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  line->push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line->append(backslashes * 2 + 1, L'\\');
    else line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// The test's environment, less the tool's keys and log setting, with KAZ_LIBRARY and the
// options applied; sorted without regard to case, as Windows keeps it.
std::wstring EnvironmentBlock(const RunOptions& options) {
  std::map<std::wstring, std::wstring, NoCase> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p != nullptr && *p != 0; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const size_t eq = entry.find(L'=', 1);  // names such as "=C:" begin with '='
    if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  env.erase(L"KAZ_KEY");
  env.erase(L"KAZ_NEW_KEY");
  env.erase(L"KAZ_DEBUG_OUTPUT");
  env[L"KAZ_LIBRARY"] = LibraryPath();
  for (const std::string& name : options.unset) env.erase(Wide(name));
  for (const auto& [name, value] : options.set) env[Wide(name)] = Wide(value);
  std::wstring out;
  for (const auto& [name, value] : env) {
    out += name + L"=" + value;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

void DrainPipe(HANDLE pipe, std::string* into) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ~Pipe() {
    if (read != nullptr) ::CloseHandle(read);
    if (write != nullptr) ::CloseHandle(write);
  }
  void Open() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe");
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  }
  void CloseWrite() {
    ::CloseHandle(write);
    write = nullptr;
  }
};

}  // namespace

RunResult RunKaz(const std::vector<std::string>& args, const RunOptions& options) {
  std::wstring line;
  AppendQuoted(ToolPath(), &line);
  for (const std::string& a : args) AppendQuoted(Wide(a), &line);
  std::wstring environment = EnvironmentBlock(options);

  Pipe out, err;
  out.Open();
  err.Open();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out.write;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = Wide(options.cwd);
  const BOOL started = ::CreateProcessW(ToolPath().c_str(), &line[0], nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &environment[0],
                                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  out.CloseWrite();
  err.CloseWrite();
  if (!started) throw std::runtime_error("CreateProcessW");
  RunResult result;
  std::thread outReader(DrainPipe, out.read, &result.out);
  std::thread errReader(DrainPipe, err.read, &result.err);
  // Slow under emulation: allow the child many minutes, then end it so a hung tool fails its
  // test instead of hanging the suite. Its pipes close when it ends.
  if (::WaitForSingleObject(pi.hProcess, 600000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 137);
  outReader.join();
  errReader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  result.exitCode = static_cast<int>(code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return result;
}

HeldLock::HeldLock(const std::string& path) {
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(h);
}

HeldLock::~HeldLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace kaztest
#endif  // _WIN32
