// A copy from a native directory onto empty files made ahead with CreateFile stores each file with
// the settings it was made with, byte for byte as FillFile of the same content stores it; files
// it finds absent or with content get the pack's default filter in 4 MiB slices.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "root_test_util.h"
#include "support/host_text.h"
#include "support/os.h"

namespace kaz::test {
namespace {

constexpr size_t kUuidOffset = 73;  // 16 bytes of the header differ between any two packs

struct Setting {
  const char16_t* name;
  int32_t filter;  // a CreateFile filter value
  uint32_t slice;
};

// Every filter with every slice size.
std::vector<Setting> AllSettings() {
  const struct {
    const char16_t* name;
    int32_t filter;
  } filters[] = {{u"none", -1}, {u"zlib", 1}, {u"lzma", 2}, {u"aes", 3}};
  const struct {
    const char16_t* name;
    uint32_t slice;
  } slices[] = {{u"0", 0}, {u"64k", 64u << 10}, {u"4m", 4u << 20}};
  std::vector<Setting> out;
  static std::vector<std::u16string> names;  // keeps the names the settings point at
  names.reserve(16);
  for (const auto& f : filters) {
    for (const auto& s : slices) {
      names.push_back(std::u16string(f.name) + u"_" + s.name);
      out.push_back({names.back().c_str(), f.filter, s.slice});
    }
  }
  return out;
}

// Compressible runs and random bytes in turn, several 64 KiB slices long.
std::vector<uint8_t> Mixed(size_t size, uint32_t seed) {
  std::vector<uint8_t> out = Content(size, seed);
  for (size_t i = 0; i < size; ++i) {
    if ((i >> 14) % 2 == 0) out[i] = static_cast<uint8_t>("mesh actor level "[i % 17]);
  }
  return out;
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

class CopySettingsTest : public RootFixture {
 protected:
  // The image of a new pack into which the files `paths` (below \copy) of the pack mounted as
  // `id` are copied pack to pack (stored bytes unchanged), in that order: equal for two packs
  // exactly when those files have the same entries and stored bytes, whatever order and way
  // they were written in.
  std::vector<uint8_t> Normalised(uint32_t id, const std::vector<std::u16string>& paths, const std::u16string& name) {
    const uint32_t out = CreatePack(name, u"\\norm_" + name.substr(0, name.size() - 4), "", 1);
    EXPECT_NE(out, 0u);
    for (const std::u16string& path : paths) {
      const std::u16string inner = u"\\copy\\" + path;
      EXPECT_TRUE(root_.CopyFiles(id, ToHost(inner), out, ToHost(inner), nullptr)) << Narrow(path);
    }
    EXPECT_TRUE(root_.Unmount(out));
    std::vector<uint8_t> bytes = dir_.ReadFile(Narrow(name));
    EXPECT_GT(bytes.size(), kUuidOffset + 16);
    if (bytes.size() > kUuidOffset + 16) std::fill_n(bytes.begin() + kUuidOffset, 16, 0);
    return bytes;
  }

  FileInfo Info(const std::u16string& path) {
    FileInfo info{};
    EXPECT_TRUE(root_.GetFileInfo(ToHost(path), &info)) << Narrow(path);
    return info;
  }
};

// One directory copy onto a mix of destinations: an empty file made ahead with each filter and
// slice size (kept), absent files (created with the defaults), an empty file where the source
// has none (left alone) and a file with content (replaced with the defaults). On one thread the
// files go one by one through the library's streamed writer; on several, the pipeline encodes
// them ahead. Both give what FillFile gives.
TEST_F(CopySettingsTest, DirectoryCopyOntoFilesMadeAheadStoresWhatFillFileStores) {
  const std::vector<Setting> settings = AllSettings();
  std::filesystem::create_directories(std::filesystem::path(dir_.native()) / "src" / "sub");
  uint32_t seed = 1;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sources;
  for (const Setting& s : settings) {
    // Two sizes: within one 64 KiB slice, and of several slices.
    sources.emplace_back(Narrow(s.name) + "_small", Mixed(40000 + seed, seed));
    ++seed;
    sources.emplace_back("sub/" + Narrow(s.name), Mixed(300000 + seed, seed));
    ++seed;
  }
  sources.emplace_back("absent.bin", Mixed(150000, 90));
  sources.emplace_back("sub/absent.bin", Mixed(5000, 91));
  sources.emplace_back("had_content.bin", Mixed(70000, 92));
  for (const auto& [rel, content] : sources) ASSERT_TRUE(dir_.WriteFile("src/" + rel, content));
  const uint32_t native = root_.Mount(ToHost(dir_ / u"src"), KAZ_TEXT("\\native"), nullptr, 0, true);
  ASSERT_NE(native, 0u);

  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    support::ScopedEnvironment set("KAZ_ENCODE_THREADS", threads);
    const std::u16string t(1, static_cast<char16_t>(threads[0]));
    // The reference: CreateFile and FillFile with the settings each file should end up with.
    const uint32_t ref = CreatePack(u"ref" + t + u".kaz", u"\\ref" + t, "", 1);
    ASSERT_NE(ref, 0u);
    const std::u16string r = u"\\copy\\";
    ASSERT_TRUE(root_.CreateFile(ref, ToHost(r + u"sub"), true, 0, 0));
    ASSERT_TRUE(AddFile(ref, r + u"kept_empty", {}, 3, 64u << 10));
    for (size_t i = 0; i < settings.size(); ++i) {
      const Setting& s = settings[i];
      ASSERT_TRUE(AddFile(ref, r + s.name + u"_small", sources[2 * i].second, s.filter, s.slice)) << Narrow(s.name);
      ASSERT_TRUE(AddFile(ref, r + u"sub\\" + s.name, sources[2 * i + 1].second, s.filter, s.slice));
    }
    ASSERT_TRUE(AddFile(ref, r + u"absent.bin", sources[settings.size() * 2].second, 0, 4u << 20));
    ASSERT_TRUE(AddFile(ref, r + u"sub\\absent.bin", sources[settings.size() * 2 + 1].second, 0, 4u << 20));
    ASSERT_TRUE(AddFile(ref, r + u"had_content.bin", sources[settings.size() * 2 + 2].second, 0, 4u << 20));

    // The copy: empty files made ahead, one with content, then one CopyFiles of the directory.
    const uint32_t copied = CreatePack(u"copied" + t + u".kaz", u"\\copied" + t, "", 1);
    ASSERT_NE(copied, 0u);
    const std::u16string ci = u"\\copy\\";                         // inside the pack
    const std::u16string c = u"\\copied" + t + u"\\copy\\";  // as the host reads it
    ASSERT_TRUE(AddFile(copied, ci + u"kept_empty", {}, 3, 64u << 10));
    for (const Setting& s : settings) {
      ASSERT_TRUE(AddFile(copied, ci + s.name + u"_small", {}, s.filter, s.slice));
      ASSERT_TRUE(AddFile(copied, ci + u"sub\\" + s.name, {}, s.filter, s.slice));
    }
    ASSERT_TRUE(AddFile(copied, ci + u"had_content.bin", Mixed(1000, 93), 3, 64u << 10));
    ASSERT_TRUE(root_.CopyFiles(native, KAZ_TEXT("\\"), copied, KAZ_TEXT("\\copy"), nullptr)) << root_.GetLastError();

    for (const Setting& s : settings) {
      const FileInfo info = Info(c + u"sub\\" + s.name);
      EXPECT_EQ(info.filterType, s.filter < 0 ? 0 : s.filter) << Narrow(s.name);
      EXPECT_EQ(info.sliceSize, s.slice) << Narrow(s.name);
    }
    EXPECT_EQ(Info(c + u"had_content.bin").filterType, 1);
    EXPECT_EQ(Info(c + u"had_content.bin").sliceSize, 4u << 20);
    std::vector<std::u16string> paths = {u"kept_empty"};
    for (const auto& [rel, content] : sources) {
      std::u16string inner(rel.begin(), rel.end());
      std::replace(inner.begin(), inner.end(), u'/', u'\\');
      EXPECT_EQ(ReadAll(c + inner), content) << rel;
      paths.push_back(inner);
    }
    EXPECT_TRUE(Normalised(copied, paths, u"n_copied" + t + u".kaz") == Normalised(ref, paths, u"n_ref" + t + u".kaz"))
        << "the stored bytes differ from FillFile's";
    ASSERT_TRUE(root_.Unmount(copied));
    ASSERT_TRUE(root_.Unmount(ref));
  }
}

// A single file onto an empty file made ahead keeps its settings; pack to pack keeps the
// source's settings and stored bytes whatever the destination was; a copy that fails leaves
// the empty file as it was made.
TEST_F(CopySettingsTest, SingleFilesPackToPackAndFailure) {
  const std::vector<uint8_t> content = Mixed(200000, 7);
  std::filesystem::create_directories(std::filesystem::path(dir_.native()) / "s" / "blocked");
  ASSERT_TRUE(dir_.WriteFile("s/one.bin", content));
  const uint32_t native = root_.Mount(ToHost(dir_ / u"s"), KAZ_TEXT("\\native"), nullptr, 0, true);
  ASSERT_NE(native, 0u);
  const uint32_t pack = CreatePack(u"a.kaz", u"\\a", "", 2);
  ASSERT_NE(pack, 0u);
  ASSERT_TRUE(AddFile(pack, u"\\copy\\one.bin", {}, 3, 0));
  ASSERT_TRUE(root_.CopyFiles(native, KAZ_TEXT("\\one.bin"), pack, KAZ_TEXT("\\copy\\one.bin"), nullptr));
  EXPECT_EQ(Info(u"\\a\\copy\\one.bin").filterType, 3);
  EXPECT_EQ(Info(u"\\a\\copy\\one.bin").sliceSize, 0u);
  EXPECT_EQ(ReadAll(u"\\a\\copy\\one.bin"), content);

  // Pack to pack onto an empty file with other settings: the source's settings and bytes.
  const uint32_t other = CreatePack(u"b.kaz", u"\\b", "", 0);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(AddFile(other, u"\\copy\\one.bin", {}, 1, 64u << 10));
  ASSERT_TRUE(root_.CopyFiles(pack, KAZ_TEXT("\\copy\\one.bin"), other, KAZ_TEXT("\\copy\\one.bin"), nullptr));
  EXPECT_EQ(Info(u"\\b\\copy\\one.bin").filterType, 3);
  EXPECT_EQ(Info(u"\\b\\copy\\one.bin").sliceSize, 0u);
  EXPECT_EQ(ReadAll(u"\\b\\copy\\one.bin"), content);
  EXPECT_TRUE(Normalised(pack, {u"one.bin"}, u"na.kaz") == Normalised(other, {u"one.bin"}, u"nb.kaz"));

  // A directory copy that fails (a directory of the source onto a file) leaves the empty file
  // it did not reach as it was made.
  ASSERT_TRUE(AddFile(pack, u"\\tree\\one.bin", {}, 1, 64u << 10));
  ASSERT_TRUE(AddFile(pack, u"\\tree\\blocked", {}, 1, 0));
  SetLastErrorCode(Success);
  EXPECT_FALSE(root_.CopyFiles(native, KAZ_TEXT("\\"), pack, KAZ_TEXT("\\tree"), nullptr));
  EXPECT_EQ(GetLastErrorCode(), TargetIsFile);
  const FileInfo blocked = Info(u"\\a\\tree\\blocked");
  EXPECT_EQ(blocked.size, 0u);
  EXPECT_EQ(blocked.filterType, 1);
}

}  // namespace
}  // namespace kaz::test
