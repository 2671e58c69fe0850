// Windows only: a native root reports the hidden bit in FileInfo, from GetFileInfo and from
// enumeration alike.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cache/file_data_cache.h"
#include "fs/id_allocator.h"
#include "fs/win_file_sys.h"
#include "platform/file.h"
#include "support/host_text.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

// These are the values of FILE_ATTRIBUTE_HIDDEN and FILE_ATTRIBUTE_READONLY in the Windows API.
constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kReadOnly = 0x1;

TEST(Win32FileInfo, HiddenFilesAndDirectoriesSayHidden) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("shown.txt", {'s'}));
  ASSERT_TRUE(dir.WriteFile("hidden.txt", {'h', 'h'}));
  ASSERT_TRUE(platform::CreateNativeDirectory(dir / u"hidden_dir"));
  // The attributes are set after the file is written, since Windows refuses to open a read-only
  // file for writing.
  ASSERT_TRUE(platform::SetNativeAttributes(dir / u"hidden.txt", kHidden | kReadOnly));
  ASSERT_TRUE(platform::SetNativeAttributes(dir / u"hidden_dir", kHidden));

  // The allocators and the cache are declared before fs so that they are destroyed after it; its
  // destructor still gives numbers back to the allocators.
  IdAllocator ids, handles;
  FileDataCache cache(1u << 20);
  WinFileSys fs(&ids, &handles, &cache);
  ASSERT_NE(fs.Load(dir.path(), nullptr, 0, true, nullptr), 0u);

  FileInfo info;
  ASSERT_TRUE(fs.GetFileInfo(u"\\hidden.txt", &info));
  // The mask lets other bits, such as the archive bit, be set without failing the check.
  EXPECT_EQ(info.attributes & (kHidden | kReadOnly), kHidden | kReadOnly);
  EXPECT_EQ(info.size, 2u);
  ASSERT_TRUE(fs.GetFileInfo(u"\\hidden_dir", &info));
  EXPECT_EQ(info.attributes & (kHidden | platform::kNativeAttrDirectory), kHidden | platform::kNativeAttrDirectory);
  ASSERT_TRUE(fs.GetFileInfo(u"\\shown.txt", &info));
  EXPECT_EQ(info.attributes & kHidden, 0u);

  std::map<std::u16string, uint32_t> listed;
  IFileIterator* it = fs.FindFirstChild(u"\\", &info);
  ASSERT_NE(it, nullptr);
  do {
    listed[support::FromHost(info.name)] = info.attributes;
  } while (fs.FindNextChild(it, &info));
  EXPECT_TRUE(fs.FindClose(it));
  // Presence is asserted first because operator[] would add an absent name with attributes 0.
  ASSERT_EQ(listed.count(u"hidden.txt"), 1u) << "hidden entries are listed";
  ASSERT_EQ(listed.count(u"hidden_dir"), 1u);
  EXPECT_EQ(listed[u"hidden.txt"] & kHidden, kHidden);
  EXPECT_EQ(listed[u"hidden_dir"] & kHidden, kHidden);
  EXPECT_EQ(listed[u"shown.txt"] & kHidden, 0u);

  // Hidden or not, the content reads the same.
  const uint32_t h = fs.OpenFile(u"\\hidden.txt");
  ASSERT_NE(h, 0u);
  uint8_t buf[4];
  uint32_t n = 0;
  ASSERT_TRUE(fs.ReadFile(h, buf, sizeof buf, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(fs.CloseFile(h));
  // Windows does not delete a file marked read-only, so the attribute is cleared before dir goes
  // away and its content has to be removed.
  ASSERT_TRUE(platform::SetNativeAttributes(dir / u"hidden.txt", platform::kNativeAttrNormal));
}

}  // namespace
}  // namespace kaz
#endif  // _WIN32
