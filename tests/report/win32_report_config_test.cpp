// Windows only: the usage report reads kaz_config.ini beside the executable through the profile
// functions.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file.h"
#include "report/report_config.h"

namespace kaz {
namespace {

// Test programs starting meanwhile in this folder read the file too: its collector is a port
// nobody listens on, so their reports go nowhere.
TEST(Win32ReportConfig, TheFileBesideTheExecutableIsRead) {
  std::u16string exe;
  ASSERT_TRUE(platform::GetExecutablePath(&exe));
  const std::u16string ini = exe.substr(0, exe.rfind(u'\\')) + u"\\kaz_config.ini";
  ASSERT_FALSE(platform::NativePathExists(ini)) << "a kaz_config.ini is in the way";
  EXPECT_EQ(ReadReportConfigBesideExecutable().projectId, 0) << "no file: reporting stays off";
  std::ofstream(std::filesystem::path(ini), std::ios::binary)
      << "; written by the test\r\n[qos]\r\nproj_id = 4711\r\nHost=127.0.0.1\r\nPORT=8123\r\n";
  const ReportConfig config = ReadReportConfigBesideExecutable();
  platform::RemoveNativeFile(ini);
  EXPECT_EQ(config.projectId, 4711);
  EXPECT_EQ(config.endpoint.host, "127.0.0.1");
  EXPECT_EQ(config.endpoint.port, 8123);
}

}  // namespace
}  // namespace kaz
#endif  // _WIN32
