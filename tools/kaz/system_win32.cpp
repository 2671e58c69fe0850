// The kaz tool's system services on Windows: the wide API throughout, UTF-8 at the interface.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include "system.h"

namespace kaztool::sys {

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Narrow(const wchar_t* text, size_t units) {
  if (units == 0) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), &out[0], n, nullptr, nullptr);
  return out;
}

std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

// The system's message for an error code, without the trailing line break.
std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n != 0 && buffer != nullptr ? Narrow(buffer, n) : "error " + std::to_string(code);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool WriteAllToHandle(HANDLE h, const void* src, size_t size, std::string* error) {
  const auto* p = static_cast<const uint8_t*>(src);
  size_t off = 0;
  while (off < size) {
    const DWORD chunk = static_cast<DWORD>(size - off > (1u << 30) ? (1u << 30) : size - off);
    DWORD n = 0;
    if (!::WriteFile(h, p + off, chunk, &n, nullptr) || n == 0) {
      if (error != nullptr) *error = LastErrorText();
      return false;
    }
    off += n;
  }
  return true;
}

}  // namespace

const char* const kLibraryFileName = "KAZ.dll";
const char* const kInstalledLibraryName = "KAZ.dll";

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Narrow(std::wstring(wide[i])));
  ::LocalFree(wide);
  return out;
}

void UseBinaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool Status(const std::string& path, bool follow, PathStatus* status, std::string* error) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    if (error != nullptr) *error = LastErrorText();
    return false;
  }
  const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  status->isLink = !follow && link;
  status->isDirectory = !status->isLink && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status->isRegular = !status->isLink && !status->isDirectory;
  status->size = status->isRegular ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
  if (status->isDirectory) {
    // A directory opens only with backup semantics; its identity comes from the open handle.
    const HANDLE h = ::CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE) {
      if (::GetFileInformationByHandle(h, &info)) {
        status->volume = info.dwVolumeSerialNumber;
        status->fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      }
      ::CloseHandle(h);
    }
  }
  return true;
}

bool Exists(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool ListDirectory(const std::string& dir, std::vector<std::string>* names, std::string* error) {
  std::wstring pattern = Wide(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    *error = LastErrorText();
    return false;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names->push_back(Narrow(name));
  } while (::FindNextFileW(find, &data));
  const DWORD why = ::GetLastError();
  ::FindClose(find);
  if (why != ERROR_NO_MORE_FILES) {
    *error = ErrorText(why);
    return false;
  }
  return true;
}

bool MakeDirectory(const std::string& path, std::string* error) {
  const std::wstring wide = Wide(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return true;
  const DWORD why = ::GetLastError();
  const DWORD a = ::GetFileAttributesW(wide.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  *error = ErrorText(why);
  return false;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Wide(path).c_str()) != 0; }

bool MoveOver(const std::string& from, const std::string& to, std::string* error) {
  if (::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  *error = LastErrorText();
  return false;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, bool* exists, std::string* error) {
  *exists = false;
  const std::wstring a = Wide(from), b = Wide(to);
  const HANDLE h = ::CreateFileW(a.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = LastErrorText();
    return false;
  }
  const bool flushed = ::FlushFileBuffers(h) != 0;
  const DWORD flushError = ::GetLastError();
  ::CloseHandle(h);
  if (!flushed) {
    *error = ErrorText(flushError);
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
  if (::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD why = ::GetLastError();
  *exists = why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS;
  *error = ErrorText(why);
  return false;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

void KillSelf() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);
}

bool RealPath(const std::string& path, std::string* out) {
  if (!Exists(path)) return false;
  wchar_t buffer[32768];
  const DWORD n = ::GetFullPathNameW(Wide(path).c_str(), 32768, buffer, nullptr);
  if (n == 0 || n >= 32768) return false;
  std::wstring full(buffer, n);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  *out = Narrow(full);
  return true;
}

bool IsAbsolutePath(const std::string& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;  // \\server\share
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The system resolves relative, drive-relative and slashed forms the way every program sees them.
bool LibraryForm(const std::string& native, std::string* out, std::string* error) {
  wchar_t buffer[32768];
  const DWORD n = ::GetFullPathNameW(Wide(native).c_str(), 32768, buffer, nullptr);
  if (n == 0 || n >= 32768) {
    *error = "cannot make the path absolute: " + LastErrorText();
    return false;
  }
  *out = Narrow(buffer, n);
  return true;
}

std::string ExecutableDirectory() {
  wchar_t buffer[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, 32768);
  if (n == 0 || n >= 32768) return std::string();
  std::wstring path(buffer, n);
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::string() : Narrow(path.substr(0, cut));
}

File::~File() {
  std::string ignored;
  Close(&ignored);
}

bool File::OpenForReading(const std::string& path, std::string* error) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = LastErrorText();
  handle_ = reinterpret_cast<intptr_t>(h);
  return h != INVALID_HANDLE_VALUE;
}

bool File::OpenForUpdate(const std::string& path, std::string* error) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = LastErrorText();
  handle_ = reinterpret_cast<intptr_t>(h);
  return h != INVALID_HANDLE_VALUE;
}

bool File::Create(const std::string& path, std::string* error, const File* /*permissionsOf*/) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) *error = LastErrorText();
  handle_ = reinterpret_cast<intptr_t>(h);
  return h != INVALID_HANDLE_VALUE;
}

bool File::Read(void* dest, size_t size, size_t* got, std::string* error) {
  DWORD n = 0;
  const DWORD ask = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
  if (!::ReadFile(AsHandle(handle_), dest, ask, &n, nullptr)) {
    *error = LastErrorText();
    *got = 0;
    return false;
  }
  *got = n;
  return true;
}

bool File::WriteAll(const void* src, size_t size, std::string* error) {
  return WriteAllToHandle(AsHandle(handle_), src, size, error);
}

bool File::Sync(std::string* error) {
  if (::FlushFileBuffers(AsHandle(handle_))) return true;
  *error = LastErrorText();
  return false;
}

bool File::Close(std::string* error) {
  if (AsHandle(handle_) == INVALID_HANDLE_VALUE) return true;
  HANDLE h = AsHandle(handle_);
  handle_ = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  if (::CloseHandle(h)) return true;
  *error = LastErrorText();
  return false;
}

FileLock::~FileLock() { Release(); }

// A handle that shares nothing is the lock: no other process can open the file while it is held,
// and the system closes it when the process ends.
bool FileLock::Create(const std::string& path, bool* exists, std::string* error) {
  Release();
  *exists = false;
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD why = ::GetLastError();
    *exists = why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS;
    *error = ErrorText(why);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

bool FileLock::TakeOver(const std::string& path) {
  Release();
  const HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

void FileLock::Release() {
  if (handle_ == -1) return;
  ::CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

bool WriteStdout(const void* data, size_t size, std::string* error) {
  return WriteAllToHandle(::GetStdHandle(STD_OUTPUT_HANDLE), data, size, error);
}

void WriteStderr(const std::string& text) {
  WriteAllToHandle(::GetStdHandle(STD_ERROR_HANDLE), text.data(), text.size(), nullptr);
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int64_t MonotonicMs() { return static_cast<int64_t>(::GetTickCount64()); }

void StartWriteback(const std::string&) {}  // the system has no call that does not wait

bool GetEnv(const char* name, std::string* value) {
  const std::wstring wideName = Wide(name);
  const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  std::wstring buffer(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), &buffer[0], n);
  buffer.resize(got < n ? got : 0);
  *value = Narrow(buffer);
  return true;
}

void SetEnv(const char* name, const char* value) {
  const std::wstring wideName = Wide(name);
  ::SetEnvironmentVariableW(wideName.c_str(), value != nullptr ? Wide(value).c_str() : nullptr);
  // The C runtime's copy, which the library may read too (an empty value removes it there).
  ::_wputenv_s(wideName.c_str(), value != nullptr ? Wide(value).c_str() : L"");
}

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = ::LoadLibraryW(Wide(path).c_str());
  if (module == nullptr) *error = LastErrorText();
  return reinterpret_cast<void*>(module);
}

void* LibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace kaztool::sys
#endif  // _WIN32
