// A fresh directory for one test, removed with everything in it: under $TMPDIR (or /tmp) on
// POSIX, under the user's temporary folder on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kaz::support {

class TempDir {
 public:
  // Creates the directory; ok() tells whether that worked.
  TempDir();
  // Removes the directory and everything below it (restoring write permission first).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !native_.empty(); }
  // The directory as a native path in UTF-8 ("/tmp/kaz_test_ab12cd",
  // "C:\users\u\Temp\kaz_test_ab12cd"); appending "/name" works on both.
  const std::string& native() const { return native_; }
  // The directory in the library's Windows form ("\tmp\kaz_test_ab12cd" on POSIX).
  std::u16string path() const;
  // A path inside the directory in Windows form; `name` may contain backslashes.
  std::u16string operator/(const std::u16string& name) const { return path() + u"\\" + name; }

  // Whole-file helpers on native paths inside the directory (`relative` uses '/').
  std::vector<uint8_t> ReadFile(const std::string& relative) const;
  bool WriteFile(const std::string& relative, const std::vector<uint8_t>& bytes) const;
  bool Exists(const std::string& relative) const;

 private:
  std::string native_;
};

// Whole-file helpers for paths in the library's Windows form.
std::vector<uint8_t> ReadWholeFile(const std::u16string& path);
bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& bytes);

}  // namespace kaz::support
