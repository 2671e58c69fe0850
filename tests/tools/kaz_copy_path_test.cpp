// Files that pack and add store through the library's copy from a native directory, onto files
// created ahead with the asked filter and slice size, end up as the same entries, with the same
// stored bytes, as files stored with CreateFile and FillFile. A reference pack is written through the interface
// with FillFile; both packs are then rewritten by `kaz reorder`, which lays every entry out in
// path order, so that the two are equal byte for byte (the identity aside) exactly when every
// file's stored bytes are; their listings show that every entry has the same fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// First: on Windows it brings <windows.h>, whose macros would rename kaz.hpp's CreateFile.
#include "build_library.h"

#include "kaz.hpp"
#include "tool_runner.h"

namespace kaztest {
namespace {

// Compressible runs and random bytes in turn, so that slices encode to different sizes.
std::vector<uint8_t> Content(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) {
    out[i] = (i >> 15) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("mesh actor level "[i % 17]);
  }
  return out;
}

// A mixed tree with files on both sides of one slice (4 MiB) and of the library's read-ahead
// limit for a copy (16 MiB), below a top-level file and in nested directories.
Tree TreeWithLargeFiles(bool large) {
  Tree tree = MixedTree(5, 40);
  tree["top.bin"] = Content(1, 70000);
  tree["big/"] = {};
  tree["big/five.bin"] = Content(2, (5u << 20) + 123);
  tree["big/exact.bin"] = Content(3, 4u << 20);
  if (large) tree["big/deep/seventeen.bin"] = Content(4, (17u << 20) + 5);
  if (large) tree["big/deep/"] = {};
  return tree;
}

kazpp::WideString Wide(const std::string& utf8) {
  kazpp::WideString out;
  EXPECT_TRUE(kazpp::ToWide(utf8, &out)) << utf8;
  return out;
}

// "dir/file" (or "dir/") as a path inside the pack.
std::string Inner(std::string rel) {
  if (rel.back() == '/') rel.pop_back();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return "\\" + rel;
}

// Writes `tree` into a new pack at `pack` with CreateFile and FillFile, directories with the
// pack's default filter as the tool makes them.
void WriteReferencePack(const std::string& pack, const Tree& tree, uint8_t packType, int32_t filter,
                        uint32_t sliceSize) {
  kazpp::Library lib;
  std::string error;
  ASSERT_TRUE(BuildLibrary(&lib, &error)) << error;
  {
    kazpp::Root root(lib);
    ASSERT_TRUE(root.ok());
    ASSERT_FALSE(root.Init());
    std::error_code ec;
    kazpp::PackOptions options;
    options.unitSize = 512;
    options.packType = packType;
    kazpp::Mount mount = root.CreatePack(pack, "\\ref", ec, options);
    ASSERT_FALSE(ec) << ec.message();
    KAZ* raw = root.get();
    for (const auto& [rel, content] : tree) {
      const kazpp::WideString path = Wide(Inner(rel));
      if (rel.back() == '/') {
        ASSERT_TRUE(raw->CreateFile(mount.id(), path.c_str(), true, 0, 0)) << rel;
        continue;
      }
      ASSERT_TRUE(raw->CreateFile(mount.id(), path.c_str(), false, filter, sliceSize)) << rel;
      if (!content.empty()) {
        ASSERT_TRUE(raw->FillFile(mount.id(), path.c_str(), content.data(), static_cast<uint32_t>(content.size())))
            << rel;
      }
    }
    ASSERT_FALSE(mount.Unmount());
    ASSERT_FALSE(root.Uninit());
  }
}

// `kaz ls -l` of the pack without the file index column: each entry's type, size, filter and
// slice size, in path order.
std::string Listing(const std::string& pack) {
  const RunResult r = RunKaz({"ls", "-l", pack});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out;
  for (size_t a = 0, b; (b = r.out.find('\n', a)) != std::string::npos; a = b + 1) {
    std::istringstream line(r.out.substr(a, b - a));
    std::string type, size, filter, slice, index, path;
    line >> type >> size >> filter >> slice >> index;
    std::getline(line, path);
    out += type + " " + size + " " + filter + " " + slice + path + "\n";
  }
  return out;
}

// The pack rewritten in path order, with its identity zeroed.
std::vector<uint8_t> Normalised(const std::string& pack) {
  const std::string seq = pack + ".seq";
  RunResult r = RunKaz({"record", seq, pack, "top.bin"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"reorder", seq, pack});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<uint8_t> bytes = ReadFileBytes(pack);
  EXPECT_GT(bytes.size(), 89u);
  if (bytes.size() > 89) std::fill_n(bytes.begin() + 73, 16, 0);
  return bytes;
}

struct CopyCase {
  const char* name;
  std::vector<std::string> options;
  uint8_t packType;
  bool large;  // with a file above the copy's read-ahead limit
  int32_t filter = 0;  // the CreateFile filter and slice size the options ask for
  uint32_t slice = 4u << 20;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class CopyPath : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyPath, StoresWhatFillFileStores) {
  const CopyCase& c = GetParam();
  ScratchDir dir;
  const Tree tree = TreeWithLargeFiles(c.large);
  WriteTree(dir / "src", tree);
  std::vector<std::string> args = {"pack", dir / "src", dir / "copied.kaz"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const RunResult r = RunKaz(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  size_t files = 0;
  for (const auto& [rel, content] : tree) files += rel.back() != '/';
  EXPECT_NE(r.out.find(std::to_string(files) + " files"), std::string::npos) << r.out;

  // On one thread the pack is the same, byte for byte (its identity aside).
  std::vector<std::string> serial = args;
  serial[2] = dir / "serial.kaz";
  serial.insert(serial.end(), {"-j", "1"});
  ASSERT_EQ(RunKaz(serial).exitCode, 0);
  std::vector<uint8_t> threaded = ReadFileBytes(dir / "copied.kaz");
  std::vector<uint8_t> single = ReadFileBytes(dir / "serial.kaz");
  ASSERT_GT(threaded.size(), 89u);
  ASSERT_GT(single.size(), 89u);
  std::fill_n(threaded.begin() + 73, 16, 0);
  std::fill_n(single.begin() + 73, 16, 0);
  EXPECT_TRUE(threaded == single) << "-j 1 and -j N packs differ";

  WriteReferencePack(dir / "filled.kaz", tree, c.packType, c.filter, c.slice);
  EXPECT_EQ(Listing(dir / "copied.kaz"), Listing(dir / "filled.kaz"));
  const std::vector<uint8_t> copied = Normalised(dir / "copied.kaz");
  const std::vector<uint8_t> filled = Normalised(dir / "filled.kaz");
  ASSERT_EQ(copied.size(), filled.size());
  EXPECT_TRUE(copied == filled);

  const RunResult out = RunKaz({"extract", dir / "copied.kaz", dir / "out"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(ReadTree(dir / "out"), tree);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CopyPath,
    ::testing::Values(
        CopyCase{"none", {"--slice", "4M", "--type", "0"}, 0, true},
        CopyCase{"zlib_one_thread", {"--slice", "4M", "--type", "1", "-j", "1"}, 1, true},
        CopyCase{"zlib_threads", {"--slice", "4M", "--type", "1", "--filter", "zlib", "-j", "4"}, 1, true},
        CopyCase{"lzma_threads", {"--slice", "4M", "--type", "2", "-j", "4"}, 2, false},
        CopyCase{"plain_unsliced", {"--filter", "none", "--slice", "0", "--type", "1"}, 1, false, -1, 0},
        CopyCase{"zlib_64k", {"--filter", "zlib", "--slice", "64K", "-j", "3", "--type", "0"}, 0, true, 1, 64u << 10},
        CopyCase{"zlib_unsliced", {"--filter", "zlib", "--slice", "0", "-j", "3", "--type", "2"}, 2, false, 1, 0},
        CopyCase{"lzma_unsliced", {"--filter", "lzma", "--slice", "0", "-j", "3", "--type", "0"}, 0, false, 2, 0},
        CopyCase{"aes_unsliced", {"--filter", "aes", "--slice", "0", "-j", "3", "--type", "1"}, 1, true, 3, 0},
        CopyCase{"aes_64k", {"--filter", "aes", "--slice", "64K", "--type", "0"}, 0, false, 3, 64u << 10},
        CopyCase{"aes_4m", {"--filter", "aes", "--slice", "4M", "-j", "2", "--type", "2"}, 2, false, 3, 4u << 20}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// add through the copy: files that exist are replaced, the rest is added, and the pack holds what
// a pack written with FillFile holds, with the settings add asks for.
TEST(CopyPathAdd, ReplacesAndAddsWhatFillFileStores) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int32_t filter;
    uint32_t slice;
  } settings[] = {{"defaults", {"--slice", "4M", "-j", "3"}, 0, 4u << 20},
                  {"aes 64K", {"--filter", "aes", "--slice", "64K"}, 3, 64u << 10},
                  {"zlib unsliced", {"--filter", "zlib", "--slice", "0", "-j", "2"}, 1, 0}};
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    ScratchDir dir;
    // Half of the files of the tree added below, with other content: those are replaced.
    Tree more = TreeWithLargeFiles(false);
    Tree first;
    bool take = false;
    for (const auto& [rel, content] : more) {
      if (rel.back() == '/') continue;
      take = !take;
      if (!take) continue;
      first[rel] = content;
      first[rel].push_back(0x5A);
      for (size_t cut = rel.find('/'); cut != std::string::npos; cut = rel.find('/', cut + 1)) {
        first[rel.substr(0, cut + 1)] = {};
      }
    }
    WriteTree(dir / "base", first);
    ASSERT_EQ(RunKaz({"pack", dir / "base", dir / "copied.kaz", "--type", "1", "--slice", "4M"}).exitCode, 0);

    WriteTree(dir / "more", more);
    std::vector<std::string> args = {"add", dir / "copied.kaz", dir / "more", "/"};
    args.insert(args.end(), setting.options.begin(), setting.options.end());
    const RunResult r = RunKaz(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    size_t replaced = 0;
    for (const auto& [rel, content] : more) replaced += rel.back() != '/' && first.count(rel) != 0;
    ASSERT_GT(replaced, 0u);
    EXPECT_NE(r.out.find("(" + std::to_string(replaced) + " replaced)"), std::string::npos) << r.out;
    EXPECT_EQ(RunKaz({"ls", dir / "copied.kaz", ".kaz-new"}).exitCode, 1) << "the spare file is left behind";

    Tree all = first;
    for (const auto& [rel, content] : more) all[rel] = content;
    WriteReferencePack(dir / "filled.kaz", all, 1, setting.filter, setting.slice);
    EXPECT_EQ(Listing(dir / "copied.kaz"), Listing(dir / "filled.kaz"));
    const std::vector<uint8_t> copied = Normalised(dir / "copied.kaz");
    const std::vector<uint8_t> filled = Normalised(dir / "filled.kaz");
    ASSERT_EQ(copied.size(), filled.size());
    EXPECT_TRUE(copied == filled);
  }

  ScratchDir dir;
  WriteTree(dir / "base", {{"a.txt", {'a'}}});
  ASSERT_EQ(RunKaz({"pack", dir / "base", dir / "copied.kaz", "--type", "1"}).exitCode, 0);
  // One file, copied from the directory that holds it, under another name.
  const std::vector<uint8_t> single = Content(9, (4u << 20) + 1);
  WriteFileBytes(dir / "single.bin", single);
  RunResult one = RunKaz({"add", dir / "copied.kaz", dir / "single.bin", "new/name.bin", "--slice", "4M"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  one = RunKaz({"cat", dir / "copied.kaz", "new/name.bin"});
  EXPECT_TRUE(one.out == std::string(single.begin(), single.end()));
  one = RunKaz({"ls", "-l", dir / "copied.kaz", "new/name.bin"});
  EXPECT_NE(one.out.find(" zlib   4194304 "), std::string::npos) << one.out;
}

}  // namespace
}  // namespace kaztest
