// One session shaped like a host's, through the interface alone: build a pack with files of every
// filter and slice kind, mount it read-only under a native overlay, read everything back with
// seeks, enumerate, copy trees out and back, re-key, and mount again with the new key.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kaz.h"
#include "support/content.h"
#include "support/host_text.h"
#include "support/temp_dir.h"

using kaz::support::FromHost;
using kaz::support::ToHost;

namespace {

using kaz::support::Content;

// Content is not listed here: each check regenerates it from the size and the entry's position, so
// reordering kTree changes the data on both sides alike.
struct Entry {
  const char16_t* path;
  int32_t filter;
  uint32_t slice;
  size_t size;
};
// The sliced sizes are not multiples of the slice: 33333 is four slices of 8192 plus 565 bytes.
// big_slice.bin is smaller than its one slice of 1048576, and empty.bin has a filter but no data.
const Entry kTree[] = {
    {u"data\\plain.bin", -1, 0, 12345},       {u"data\\zlib.bin", 1, 0, 80000},
    {u"data\\lzma.bin", 2, 0, 30000},         {u"data\\aes.bin", 3, 0, 1000},
    {u"data\\maps\\zlib_4k.bin", 1, 4096, 40000},
    {u"data\\maps\\lzma_64k.bin", 2, 65536, 140000},
    {u"data\\maps\\aes_8k.bin", 3, 8192, 33333},
    {u"data\\maps\\big_slice.bin", 1, 1 << 20, 7000},
    {u"data\\empty.bin", 3, 0, 0},
};

// A failed open, a short read and an empty file all come back as an empty vector, so a caller that
// needs to tell them apart must ask the interface itself.
std::vector<uint8_t> ReadAll(KAZ* root, const std::u16string& path) {
  const uint32_t h = root->OpenFile(ToHost(path));
  if (h == 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(root->GetFileSize(h)));
  uint32_t read = 0;
  if (!out.empty() && (!root->ReadFile(h, out.data(), static_cast<uint32_t>(out.size()), &read) ||
                       read != out.size())) {
    out.clear();
  }
  root->CloseFile(h);
  return out;
}

TEST(HostSession, BuildMountOverlayReadCopyRekey) {
  kaz::support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KAZ* root = CreateKAZ();
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(root->Init(8u << 20));
  // Relative host names such as game.kaz and overlay resolve against this directory.
  ASSERT_TRUE(root->SetWorkDirectory(ToHost(dir.path())));

  // Build.
  PackCreateParams params{};
  params.unitSize = 1024;
  params.packType = 1;
  const char kFirstKey[] = "first key of the pack";
  // sizeof counts the terminating zero, which is not part of the key; the mounts below must pass
  // the same 21 bytes.
  std::memcpy(params.keyText, kFirstKey, sizeof kFirstKey - 1);
  params.keyLength = sizeof kFirstKey - 1;
  uint32_t id = root->CreateKAZFile(KAZ_TEXT("game.kaz"), &params, KAZ_TEXT("\\build"));
  ASSERT_NE(id, 0u);
  for (size_t i = 0; i < std::size(kTree); ++i) {
    ASSERT_TRUE(root->CreateFile(id, ToHost(kTree[i].path), false, kTree[i].filter, kTree[i].slice)) << i;
    const auto data = Content(kTree[i].size, static_cast<uint32_t>(i));
    // CreateFile alone is enough for an empty file; the fill is skipped, as data() of an empty
    // vector may be null.
    if (!data.empty()) {
      ASSERT_TRUE(root->FillFile(id, ToHost(kTree[i].path), data.data(), static_cast<uint32_t>(data.size())));
    }
  }
  ASSERT_TRUE(root->Unmount(id));

  // Mount read-only with a native directory over the same point.
  std::filesystem::create_directories(dir.native() + "/overlay/data");
  ASSERT_TRUE(dir.WriteFile("overlay/data/readme.txt", {'h', 'i'}));
  const uint8_t* key = reinterpret_cast<const uint8_t*>(kFirstKey);
  id = root->Mount(KAZ_TEXT("game.kaz"), KAZ_TEXT("\\game"), key, sizeof kFirstKey - 1, true);
  ASSERT_NE(id, 0u);
  ASSERT_NE(root->Mount(KAZ_TEXT("overlay"), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  for (size_t i = 0; i < std::size(kTree); ++i) {
    const auto expected = Content(kTree[i].size, static_cast<uint32_t>(i));
    const std::u16string path = std::u16string(u"\\game\\") + kTree[i].path;
    EXPECT_EQ(ReadAll(root, path), expected) << i;
    // empty.bin is too short for the seek below.
    if (expected.size() < 10) continue;
    // Seek from the end and read the last ten bytes.
    const uint32_t h = root->OpenFile(ToHost(path));
    // Origin 2 counts from the end and the call returns the new position: 12335 for the 12345
    // bytes of plain.bin.
    ASSERT_EQ(root->SeekFile(h, -10, 2), static_cast<int32_t>(expected.size() - 10));
    uint8_t tail[16];
    uint32_t read = 0;
    // Asks for 16 bytes with 10 left: a read cut short by the end of the file succeeds and reports
    // what it got.
    ASSERT_TRUE(root->ReadFile(h, tail, sizeof tail, &read));
    ASSERT_EQ(read, 10u);
    EXPECT_EQ(0, std::memcmp(tail, expected.data() + expected.size() - 10, 10));
    root->CloseFile(h);
  }
  // The overlay serves what the pack lacks; the pack lists its own directory.
  EXPECT_EQ(ReadAll(root, u"\\game\\data\\readme.txt"), (std::vector<uint8_t>{'h', 'i'}));
  std::map<std::u16string, uint32_t> listed;
  FileInfo info;
  KAZFindHandle find = root->FindFirstChild(KAZ_TEXT("\\game\\data\\maps"), &info);
  ASSERT_NE(find, nullptr);
  // FindFirstChild has already filled info with the first child, so it is stored before the next
  // is fetched.
  do {
    listed[FromHost(info.name)] = info.size;
  } while (root->FindNextChild(find, &info));
  EXPECT_TRUE(root->FindClose(find));
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[u"lzma_64k.bin"], 140000u);

  // Copy the tree out to a directory, and back into a new pack.
  std::filesystem::create_directories(dir.native() + "/out");
  const uint32_t out = root->Mount(KAZ_TEXT("out"), KAZ_TEXT("\\out"), nullptr, 0, false);
  ASSERT_NE(out, 0u);
  ASSERT_TRUE(root->CopyFiles(id, KAZ_TEXT("data"), out, KAZ_TEXT("copy"), nullptr));
  // No key and another unit size than the first pack, so the data passes through a directory and a
  // differently built pack before it is compared.
  PackCreateParams again{};
  again.unitSize = 512;
  const uint32_t back = root->CreateKAZFile(KAZ_TEXT("back.kaz"), &again, KAZ_TEXT("\\back"));
  ASSERT_NE(back, 0u);
  ASSERT_TRUE(root->CopyFiles(out, KAZ_TEXT("copy"), back, KAZ_TEXT("data"), nullptr));
  for (size_t i = 0; i < std::size(kTree); ++i) {
    const auto expected = Content(kTree[i].size, static_cast<uint32_t>(i));
    // Dropping the four letters of the top directory keeps the separator: data\maps\aes_8k.bin
    // becomes \maps\aes_8k.bin, and out/copy/maps/aes_8k.bin on disk.
    const std::u16string rel = std::u16string(kTree[i].path).substr(4);  // after "data"
    std::string native(rel.begin(), rel.end());
    for (char& c : native) c = c == '\\' ? '/' : c;
    EXPECT_EQ(dir.ReadFile("out/copy" + native), expected) << i;
    EXPECT_EQ(ReadAll(root, u"\\back\\data" + rel), expected) << i;
  }

  // Re-key the original pack; afterwards only the new key opens it.
  ASSERT_TRUE(root->Unmount(id));
  // Mounted writable this time, since UpdateKey changes the pack.
  id = root->Mount(KAZ_TEXT("game.kaz"), KAZ_TEXT("\\game"), key, sizeof kFirstKey - 1, false);
  ASSERT_NE(id, 0u);
  const char kSecondKey[] = "second key";
  ASSERT_TRUE(root->UpdateKey(id, reinterpret_cast<const uint8_t*>(kSecondKey), sizeof kSecondKey - 1));
  ASSERT_TRUE(root->Unmount(id));
  EXPECT_EQ(root->Mount(KAZ_TEXT("game.kaz"), KAZ_TEXT("\\game2"), key, sizeof kFirstKey - 1, true), 0u);
  EXPECT_EQ(root->GetLastError(), 2);
  id = root->Mount(KAZ_TEXT("game.kaz"), KAZ_TEXT("\\game2"), reinterpret_cast<const uint8_t*>(kSecondKey),
                   sizeof kSecondKey - 1, true);
  ASSERT_NE(id, 0u);
  for (size_t i = 0; i < std::size(kTree); ++i) {
    EXPECT_EQ(ReadAll(root, std::u16string(u"\\game2\\") + kTree[i].path),
              Content(kTree[i].size, static_cast<uint32_t>(i)))
        << i;
  }
  // The overlay, out, back and the pack at \game2 are still mounted here, so the release has to
  // cope with live mounts.
  EXPECT_TRUE(ReleaseKAZ(root));
}

}  // namespace
