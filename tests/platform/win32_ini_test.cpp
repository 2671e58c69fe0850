// Windows only: settings come through the profile functions, from a file beside the executable
// as well as from any other.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "platform/ini.h"
#include "platform/test_temp_dir.h"

namespace kaz::platform {
namespace {

// Writes `bytes` to `path` (in the library's form); removes the file at the end of the scope.
class ScopedFile {
 public:
  ScopedFile(const std::u16string& path, const std::string& bytes) : path_(path) {
    std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes;
  }
  ~ScopedFile() { RemoveNativeFile(path_); }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

// A file of its own name: a kaz_config.ini here would be read by every test program of this
// folder that starts meanwhile (the report test reads that one).
TEST(Win32Ini, ConfigurationBesideTheExecutable) {
  std::u16string exe;
  ASSERT_TRUE(GetExecutablePath(&exe));
  const std::u16string dir = exe.substr(0, exe.rfind(u'\\'));
  ScopedFile ini(dir + u"\\kaz_platform_test.ini", "[QOS]\r\nPROJ_ID=4711\r\n");
  EXPECT_EQ(ReadIniInt(ini.path(), u"QOS", u"PROJ_ID", 0), 4711);
  EXPECT_EQ(ReadIniInt(ini.path(), u"qos", u"proj_id", 0), 4711) << "names match without regard to case";
  EXPECT_EQ(ReadIniInt(ini.path(), u"QOS", u"OTHER", -3), -3);
  EXPECT_EQ(ReadIniInt(ini.path(), u"NONE", u"PROJ_ID", 9), 9);
}

TEST(Win32Ini, UnicodeFilesAndMissingFiles) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A UTF-16LE file with its byte-order mark, as Windows' own tools write ini files.
  const std::u16string text = u"[\u8bbe\u7f6e]\r\nNAME=\u503c 1\r\nNUM=  42x\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  ScopedFile wide(dir / u"wide.ini", bytes);
  std::u16string value;
  ASSERT_TRUE(ReadIniString(wide.path(), u"\u8bbe\u7f6e", u"NAME", u"", &value));
  EXPECT_EQ(value, u"\u503c 1");
  EXPECT_EQ(ReadIniInt(wide.path(), u"\u8bbe\u7f6e", u"NUM", 0), 42);
  EXPECT_FALSE(ReadIniString(wide.path(), u"\u8bbe\u7f6e", u"NONE", u"dflt", &value));
  EXPECT_EQ(value, u"dflt");
  EXPECT_EQ(ReadIniInt(dir / u"missing.ini", u"QOS", u"PROJ_ID", 5), 5);
}

}  // namespace
}  // namespace kaz::platform
#endif  // _WIN32
