// Temporary test directories.
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file.h"

namespace kaz::support {

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside the string itself, so
// native_ takes the pattern after the call; on failure it stays empty and ok() is false.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_test_XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) native_ = pattern;
}

TempDir::~TempDir() {
  // Without a directory there is nothing to remove.
  if (native_.empty()) return;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(native_, ec)) {
    // Entries can be deleted only from a directory that is writable. A subdirectory gets its
    // permissions back here, before the next step of the iterator descends into it.
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(native_, ec);
}

std::u16string TempDir::path() const { return platform::FromNativePath(native_); }

// A missing file gives an empty vector, just like an empty file; Exists tells them apart.
std::vector<uint8_t> TempDir::ReadFile(const std::string& relative) const {
  std::ifstream in(native_ + "/" + relative, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(native_ + "/" + relative, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The error code overload reports a failed lookup as false instead of throwing.
bool TempDir::Exists(const std::string& relative) const {
  std::error_code ec;
  return std::filesystem::exists(native_ + "/" + relative, ec);
}

// Takes the Windows form and converts it first. A file that cannot be opened reads as empty.
std::vector<uint8_t> ReadWholeFile(const std::u16string& path) {
  std::ifstream in(platform::ToNativePath(path), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(platform::ToNativePath(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace kaz::support
