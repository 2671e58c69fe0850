// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/file.h"

namespace kaz::test {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kaz_test_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) native_ = pattern;
  }
  ~TempDir() {
    if (native_.empty()) return;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(native_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(native_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !native_.empty(); }
  const std::string& native() const { return native_; }
  // The directory in the library's Windows form ("\tmp\kaz_test_ab12cd").
  std::u16string path() const { return platform::FromNativePath(native_); }
  // A path inside the directory in Windows form.
  std::u16string operator/(const std::u16string& name) const { return path() + u"\\" + name; }

 private:
  std::string native_;
};

}  // namespace kaz::test
