// Temporary test directories.
#include "support/temp_dir.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <random>
#endif
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file.h"

namespace kaz::support {

#if defined(_WIN32)
// Below the user's temporary folder; the name's suffix is random, and taken again on a clash.
TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size needed, not a length written, so `base` would hold no
  // usable path.
  if (n == 0 || n > MAX_PATH) return;
  std::random_device seed;
  // The process id and tick count help programs started together to draw different names even if
  // random_device repeats itself.
  std::mt19937 rng(seed() ^ ::GetCurrentProcessId() ^ ::GetTickCount());
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, 32, L"kaz_test_%08x", static_cast<unsigned>(rng()));
    const std::wstring candidate = std::wstring(base) + name;
    // Creating the directory is itself the test for a clash, so no other process can take the name
    // between a check and its use. native_ is set only on success, which is what ok() reports.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      native_ = std::filesystem::path(candidate).u8string();
      return;
    }
    // Only a name clash is worth another attempt; other errors, such as a missing parent, end the
    // search with native_ empty.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

std::u16string TempDir::path() const { return std::filesystem::u8path(native_).u16string(); }
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_test_XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) != nullptr) native_ = pattern;
}

std::u16string TempDir::path() const { return platform::FromNativePath(native_); }
#endif

TempDir::~TempDir() {
  // The constructor failed and made nothing, so there is nothing to remove.
  if (native_.empty()) return;
  std::error_code ec;
#if defined(_WIN32)
  // The extended-length form reaches entries below paths longer than MAX_PATH.
  const std::filesystem::path top = L"\\\\?\\" + std::filesystem::u8path(native_).wstring();
#else
  const std::filesystem::path top = std::filesystem::u8path(native_);
#endif
  // The error_code overloads keep file system errors from throwing out of the destructor.
  std::filesystem::recursive_directory_iterator it(top, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // Rights are added before the iterator moves on, because increment opens this entry if it is a
    // directory and would fail on one that a test had locked.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(top, ec);
}

std::vector<uint8_t> TempDir::ReadFile(const std::string& relative) const {
  // A file that cannot be opened gives an empty vector, just like an empty file; Exists tells them
  // apart.
  std::ifstream in(std::filesystem::u8path(native_ + "/" + relative), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const {
  // Old content is dropped, but missing parent directories are not created: the open then fails
  // and the result is false.
  std::ofstream out(std::filesystem::u8path(native_ + "/" + relative), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool TempDir::Exists(const std::string& relative) const {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::u8path(native_ + "/" + relative), ec);
}

namespace {

// A path in the library's Windows form as the C++ library opens it.
std::filesystem::path FsPath(const std::u16string& path) {
#if defined(_WIN32)
  return std::filesystem::path(path);
#else
  return std::filesystem::path(platform::ToNativePath(path));
#endif
}

}  // namespace

// As with TempDir::ReadFile, a missing file and an empty one look the same to the caller.
std::vector<uint8_t> ReadWholeFile(const std::u16string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace kaz::support
