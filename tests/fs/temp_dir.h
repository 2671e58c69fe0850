// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kaz {
namespace test {

// Owns one directory from construction to destruction. Creation can fail, so a test checks ok()
// before using any path. Copying is deleted because two owners would both remove the same
// directory.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                          "/kaz_fs_test_XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer ending in
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) != nullptr) native_ = buf.data();
  }
  ~TempDir() {
    if (!native_.empty()) {
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor.
      std::error_code ec;
      std::filesystem::remove_all(native_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !native_.empty(); }
  // The directory in the library's path form.
  std::u16string Path() const { return platform::FromNativePath(native_); }
  // Without an argument this is the directory itself, with no trailing slash.
  std::string Native(const std::string& relative = "") const {
    return relative.empty() ? native_ : native_ + "/" + relative;
  }
  // Replaces an existing file unless append is set. Parent directories must exist already, so
  // nested names need MakeDir first.
  void WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes,
                 bool append = false) const {
    std::ofstream out(Native(relative),
                      std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> ReadFile(const std::string& relative) const {
    std::ifstream in(Native(relative), std::ios::binary);
    // Reads up to the end of the stream; a file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
  }
  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(Native(relative));
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(Native(relative));
  }

 private:
  std::string native_;
};

}  // namespace test
}  // namespace kaz
