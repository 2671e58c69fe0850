// Several host threads use one root at once: reads, seeks and enumerations of a mounted pack
// while other threads mount and unmount roots. Run under ThreadSanitizer this must stay silent,
// and every byte read must be right.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/root_test_util.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

TEST(RootStress, ConcurrentReadsEnumerationsAndMounts) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KAZHelper root;
  ASSERT_TRUE(root.Init(1u << 20));  // a small cache, so that pages are evicted under load
  ASSERT_TRUE(root.SetWorkDirectory(ToHost(dir.path())));
  PackCreateParams params{};
  params.unitSize = 512;
  const uint32_t id = root.CreateKAZFile(ToHost(dir / u"p.kaz"), &params, KAZ_TEXT("\\x"));
  ASSERT_NE(id, 0u);
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) {
    const std::u16string path = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    const auto data = Content(60000 + 1000 * i, i);
    ASSERT_TRUE(root.CreateFile(id, ToHost(path), false, i % 4, i % 2 ? 8192 : 0));
    ASSERT_TRUE(root.FillFile(id, ToHost(path), data.data(), static_cast<uint32_t>(data.size())));
  }
  ASSERT_TRUE(root.Unmount(id));
  ASSERT_NE(root.Mount(ToHost(dir / u"p.kaz"), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  std::filesystem::create_directories(dir.native() + "/native");

  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(5000);
      for (int n = 0; n < 60; ++n) {
        const int i = (t + n) % kFiles;
        const auto expected = Content(60000 + 1000 * i, i);
        const std::u16string path = u"\\game\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        const uint32_t h = root.OpenFile(ToHost(path));
        if (h == 0) {
          ++errors;
          continue;
        }
        const uint32_t at = static_cast<uint32_t>((n * 7919) % (expected.size() - buf.size()));
        uint32_t read = 0;
        if (root.SeekFile(h, static_cast<int32_t>(at), 0) != static_cast<int32_t>(at) ||
            !root.ReadFile(h, buf.data(), static_cast<uint32_t>(buf.size()), &read) ||
            read != buf.size() || std::memcmp(buf.data(), expected.data() + at, read) != 0) {
          ++errors;
        }
        root.CloseFile(h);
        FileInfo info;
        KAZFindHandle find = root.FindFirstChild(KAZ_TEXT("\\game"), &info);
        int children = 0;
        if (find != nullptr) {
          do {
            ++children;
          } while (root.FindNextChild(find, &info));
          root.FindClose(find);
        }
        if (children != kFiles) ++errors;
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 40; ++n) {
      const uint32_t m = root.Mount(KAZ_TEXT("native"), KAZ_TEXT("\\other"), nullptr, 0, true);
      const uint32_t p = root.Mount(ToHost(dir / u"p.kaz"), KAZ_TEXT("\\second"), nullptr, 0, true);
      if (m == 0 || p == 0) ++errors;
      root.FileExists(KAZ_TEXT("\\second\\f1"));
      if (m) root.Unmount(m);
      if (p) root.Unmount(p);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_TRUE(root.Uninit());
}

}  // namespace
}  // namespace kaz
