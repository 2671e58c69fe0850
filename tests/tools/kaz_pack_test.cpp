// The tool's main paths, driven as a user drives them: pack a tree, list it, read it back.
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/content.h"
#include "support/zip_writer.h"
#include "tool_runner.h"

namespace kaztest {
namespace {

// Built from the iterator pair, so zero bytes in the content survive and `cat` output can be
// compared with it byte for byte.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Paths of the files (not directories) of a tree.
std::vector<std::string> FilePaths(const Tree& tree) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : tree) {
    // A directory's key in a Tree ends in '/', so "dir/" is left out and "dir/a.txt" is kept.
    if (rel.back() != '/') out.push_back(rel);
  }
  return out;
}

// One row of the round trip: how the pack is made and what the listing must then show for its
// files. The options are appended after the two paths of the pack command.
struct PackCase {
  const char* name;
  std::vector<std::string> options;
  const char* filterShown;  // the filter column of `ls -l` for a file
  // The slice column as `ls -l` prints it: plain bytes, so "64K" on the command line is "65536"
  // here, and "0" means the file is not sliced.
  const char* sliceShown;
  const char* key;  // given to every command through KAZ_KEY; null for the default key
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackRoundTrip : public ::testing::TestWithParam<PackCase> {};

// The same pack goes through verify, ls and extract, each in a process of its own, so what one
// command reports must come from the file that an earlier one wrote.
TEST_P(PackRoundTrip, VerifiesAndExtractsTheSameTree) {
  const PackCase& c = GetParam();
  RunOptions opts;
  if (c.key != nullptr) opts.set["KAZ_KEY"] = c.key;
  ScratchDir dir;
  // The second argument is the number of files; the "120 files" expected of pack and verify below
  // depends on it.
  const Tree source = MixedTree(7, 120);
  WriteTree(dir / "src", source);
  std::vector<std::string> args = {"pack", dir / "src", dir / "data.kaz"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  RunResult r = RunKaz(args, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("120 files"), std::string::npos) << r.out;
  // A pack that succeeds is silent on the error stream, so a stray warning fails the test as well.
  EXPECT_EQ(r.err, "");

  r = RunKaz({"verify", dir / "data.kaz"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("120 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 problems"), std::string::npos) << r.out;

  r = RunKaz({"ls", "-l", dir / "data.kaz", "maps"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  bool sawFile = false;
  for (const auto& [rel, content] : source) {
    // rfind with position 0 can match at the very start only, which makes it a prefix test. The
    // listing was asked for "maps", so paths elsewhere in the tree would not be found in it.
    if (rel.rfind("maps/", 0) != 0 || rel.back() == '/') continue;
    // The path is the last column. The two spaces before it and the newline after it keep a path
    // from matching inside a longer one that begins or ends the same way.
    const size_t at = r.out.find("  " + rel + "\n");
    ASSERT_NE(at, std::string::npos) << rel << "\n" << r.out;
    // Takes the columns left of the path. On the first line of output rfind returns npos; npos + 1
    // wraps to 0 and the length comes out as `at`, so that line needs no special case.
    const std::string line = r.out.substr(r.out.rfind('\n', at) + 1, at - r.out.rfind('\n', at) - 1);
    // The spaces on both sides make this match a whole column: a size of 12 is not found inside
    // 3120.
    EXPECT_NE(line.find(" " + std::to_string(content.size()) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + c.filterShown + " "), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" ") + c.sliceShown + " "), std::string::npos) << line;
    sawFile = true;
  }
  // Without this the loop would pass without checking a single file if the tree had none under
  // maps/.
  EXPECT_TRUE(sawFile);

  r = RunKaz({"extract", dir / "data.kaz", dir / "out"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comparison covers directories as well as file bytes, so an empty directory has to survive
  // the round trip too.
  EXPECT_EQ(ReadTree(dir / "out"), source);
  if (c.key != nullptr) {
    // Run without opts on purpose: a pack made with its own key must be refused when it is opened
    // with the default one.
    r = RunKaz({"verify", dir / "data.kaz"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("code 2 WrongKey"), std::string::npos) << r.err;
  }
}

// The rows reach a filter in two ways: named by --filter, or left to the pack type as in
// "defaults" and "pack_type_zlib". The aes_sliced_small_unit row also covers the --option=value
// spelling. The lambda makes the row's name the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Filters, PackRoundTrip,
    ::testing::Values(PackCase{"none", {"--filter", "none"}, "none", "0", nullptr},
                      // Without --slice, filtered files are sliced at 64 KiB; the pack type is zlib.
                      PackCase{"defaults", {}, "zlib", "65536", nullptr},
                      PackCase{"zlib", {"--filter", "zlib"}, "zlib", "65536", nullptr},
                      PackCase{"zlib_unsliced", {"--filter", "zlib", "--slice", "0"}, "zlib", "0", nullptr},
                      PackCase{"lzma_sliced", {"--filter", "lzma", "--slice", "64K"}, "lzma", "65536", nullptr},
                      PackCase{"aes_sliced_small_unit", {"--filter=aes", "--slice=8192", "--unit", "512"}, "aes",
                               "8192", nullptr},
                      PackCase{"pack_type_zlib", {"--type", "1", "--slice", "4096"}, "zlib", "4096", nullptr},
                      PackCase{"aes_own_key", {"--filter", "aes"}, "aes", "65536", "k3y-of-the-pack"}),
    [](const ::testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

// GoogleTest builds a new fixture for each test, so each one has its own directory and pack, and a
// test that removes entries cannot disturb another.
class PackSession : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = MixedTree(11, 40);
    // These entries have fixed names and content, so the tests can refer to them without knowing
    // what MixedTree generates.
    source_["dir/a.txt"] = {'a', 'l', 'p', 'h', 'a', '\n'};
    // Directories are entries in their own right. Left out here, "dir/" would be listed and
    // extracted but missing from the expected tree.
    source_["dir/"] = {};
    source_["dir/sub/"] = {};
    source_["dir/sub/b.bin"] = std::vector<uint8_t>(10000, 0xAB);
    WriteTree(dir_ / "src", source_);
    const RunResult r = RunKaz({"pack", dir_ / "src", pack(), "--filter", "zlib"});
    // A fatal failure in SetUp keeps the test body from running, so no test works on a pack that
    // was not made.
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string pack() const { return dir_ / "p.kaz"; }

  ScratchDir dir_;
  // What the pack holds as SetUp leaves it; the tests take their expected listings, counts and
  // bytes from here.
  Tree source_;
};

TEST_F(PackSession, LsListsEveryEntryDepthFirst) {
  RunResult r = RunKaz({"ls", pack()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> listed, wanted;
  // Cuts the output at its newlines: "a\nb\n" gives "a" and "b". Text after the last newline would
  // not be collected, so an unterminated last line shows up as a missing entry.
  for (size_t a = 0, b; (b = r.out.find('\n', a)) != std::string::npos; a = b + 1) listed.push_back(r.out.substr(a, b - a));
  // Not sorted here: the comparison relies on a Tree being iterated in the sorted order of its
  // paths.
  for (const auto& [rel, content] : source_) wanted.push_back(rel);
  // Sorting discards the order in which ls printed, so this half checks which entries are listed
  // and that none is doubled. The order itself is checked on the small subtree below.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, wanted);

  // The slashes around the name are accepted but the leading one is not printed. The directory
  // itself is listed, and comes before its content.
  r = RunKaz({"ls", pack(), "/dir/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "dir/\ndir/a.txt\ndir/sub/\ndir/sub/b.bin\n");
}

TEST_F(PackSession, LsJsonCarriesSizeFilterSliceAndIndex) {
  const RunResult r = RunKaz({"ls", "--json", pack(), "dir/sub"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Matched as one string, so the names, order and spacing of the fields are fixed as well. It
  // stops before the index, whose value depends on the rest of the tree.
  EXPECT_NE(r.out.find("\"path\": \"dir/sub/b.bin\", \"type\": \"file\", \"size\": 10000, \"filter\": \"zlib\", "
                       "\"sliceSize\": 65536, \"fileIndex\": "),
            std::string::npos)
      << r.out;
  // In JSON a directory's path has no trailing slash, unlike in the plain listing; the type field
  // tells it apart.
  EXPECT_NE(r.out.find("\"path\": \"dir/sub\", \"type\": \"directory\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.front(), '[');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
}

TEST_F(PackSession, CatWritesTheExactBytes) {
  for (const std::string& rel : FilePaths(source_)) {
    const RunResult r = RunKaz({"cat", pack(), rel});
    ASSERT_EQ(r.exitCode, 0) << rel << ": " << r.err;
    // Compares the complete output, so a newline added by cat would fail here.
    ASSERT_EQ(r.out, Text(source_.at(rel))) << rel;
  }
  const RunResult dirCat = RunKaz({"cat", pack(), "dir"});
  EXPECT_EQ(dirCat.exitCode, 1);
  EXPECT_NE(dirCat.err.find("is a directory"), std::string::npos) << dirCat.err;
}

TEST_F(PackSession, ExtractOfASubtreeKeepsPackPaths) {
  RunResult r = RunKaz({"extract", pack(), "dir/sub", dir_ / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The parents of the subtree are created too, while dir/a.txt, which lies outside it, must not
  // appear.
  const Tree expected = {{"dir/", {}}, {"dir/sub/", {}}, {"dir/sub/b.bin", source_.at("dir/sub/b.bin")}};
  EXPECT_EQ(ReadTree(dir_ / "out"), expected);
  // Extracting again overwrites.
  WriteFileBytes(dir_ / "out/dir/sub/b.bin", {'x'});
  // A single file also lands at its full pack path below the target, not directly in it.
  r = RunKaz({"extract", pack(), "dir/sub/b.bin", dir_ / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ / "out/dir/sub/b.bin"), source_.at("dir/sub/b.bin"));
}

TEST_F(PackSession, AddReplacesAndRmRemovesTrees) {
  WriteFileBytes(dir_ / "new.txt", {'n', 'e', 'w'});
  MakeDirs(dir_ / "extra/deep");
  WriteFileBytes(dir_ / "extra/deep/e.bin", std::vector<uint8_t>(70000, 7));
  // The argument after the source is the path inside the pack, so new.txt takes the place of
  // dir/a.txt.
  RunResult r = RunKaz({"add", pack(), dir_ / "new.txt", "dir/a.txt", "--filter", "lzma"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("1 replaced"), std::string::npos) << r.out;
  // With no path inside the pack given, the directory is stored under its own name, as extra/.
  r = RunKaz({"add", pack(), dir_ / "extra", "--slice", "16K"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"cat", pack(), "dir/a.txt"});
  EXPECT_EQ(r.out, "new");
  r = RunKaz({"ls", "-l", pack(), "extra"});
  EXPECT_NE(r.out.find("extra/deep/e.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 16384 "), std::string::npos) << r.out;
  r = RunKaz({"ls", "-l", pack(), "dir/a.txt"});
  // The replaced file takes the filter of this add, not the zlib it was first packed with.
  EXPECT_NE(r.out.find(" lzma "), std::string::npos) << r.out;

  r = RunKaz({"rm", pack(), "dir", "extra/deep/e.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Four entries come from the tree (dir/, dir/a.txt, dir/sub/, dir/sub/b.bin) and the fifth is
  // extra/deep/e.bin: directories are counted too.
  EXPECT_NE(r.out.find("removed 5 entries"), std::string::npos) << r.out;
  r = RunKaz({"ls", pack(), "dir"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("code 42 NotFound"), std::string::npos) << r.err;
  r = RunKaz({"ls", pack(), "extra"});
  // Removing the last file of a directory leaves the directory and its parent in the pack.
  EXPECT_EQ(r.out, "extra/\nextra/deep/\n");
  r = RunKaz({"verify", pack()});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // A file where the pack has a directory is refused and changes nothing.
  r = RunKaz({"add", pack(), dir_ / "new.txt", "extra"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the pack has a directory there"), std::string::npos) << r.err;
}

TEST_F(PackSession, InfoShowsHeaderFieldsAndCounts) {
  size_t files = 0, dirs = 0, bytes = 0;
  for (const auto& [rel, content] : source_) {
    if (rel.back() == '/') ++dirs;
    else ++files;
    // Directories have empty content and add nothing, so the sum needs no test for them.
    bytes += content.size();
  }
  RunResult r = RunKaz({"info", pack(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"version\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"packType\": 1,"), std::string::npos) << r.out;  // zlib by default
  EXPECT_NE(r.out.find("\"customKey\": false,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"unitSize\": 512,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"dataStart\": 4096,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"files\": " + std::to_string(files) + ","), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"directories\": " + std::to_string(dirs) + ","), std::string::npos) << r.out;
  // The brace shows that this is the last field of its object; the fields above are matched with
  // the comma that follows them.
  EXPECT_NE(r.out.find("\"contentBytes\": " + std::to_string(bytes) + "}"), std::string::npos) << r.out;
  ASSERT_TRUE(Exists(pack()));
  EXPECT_NE(r.out.find("\"fileSize\": " + std::to_string(ReadFileBytes(pack()).size())), std::string::npos) << r.out;

  // After a removal the pack has free space, and the identity stays.
  const std::string uuid = r.out.substr(r.out.find("\"uuid\": "), 46);
  ASSERT_EQ(RunKaz({"rm", pack(), "dir/sub/b.bin"}).exitCode, 0);
  r = RunKaz({"info", pack()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The exact number of freed bytes is left open; it just must not be zero.
  EXPECT_EQ(r.out.find("free bytes:    0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("uuid:          " + uuid.substr(9, 36)), std::string::npos) << r.out << uuid;
}

TEST_F(PackSession, APackInsideAZipArchiveIsReadNotChanged) {
  WriteFileBytes(dir_ / "game.zip", kaz::support::BuildZip({kaz::support::ZipEntry{"p.kaz", ReadFileBytes(pack())}}));
  // A pack inside an archive is addressed as the archive's path, a colon and the member's name.
  const std::string member = dir_ / "game.zip:p.kaz";
  RunResult r = RunKaz({"verify", member});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"cat", member, "dir/a.txt"});
  EXPECT_EQ(r.out, "alpha\n");
  r = RunKaz({"extract", member, dir_ / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTree(dir_ / "out"), source_);
  r = RunKaz({"info", "--json", member});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"files\": "), std::string::npos) << r.out;
  r = RunKaz({"rm", member, "dir/a.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("code 25 ZipWriteMode"), std::string::npos) << r.err;
}

// The number of encoding threads changes nothing in the pack but its identity.
// Files read whole and stored with FillFile, and files the library copies (the pack's default
// filter in slices of 4 MiB), which it encodes ahead across files.
TEST(PackCommand, ThePackDoesNotDependOnTheNumberOfEncodingThreads) {
  ScratchDir dir;
  Tree tree = MixedTree(31, 60);
  // Larger than one 4 MiB slice: it is cut into a full slice and one of 1 MiB + 7 bytes, so a
  // single file gives several pieces to encode.
  tree["more/five.bin"] = std::vector<uint8_t>((5u << 20) + 7, 0x61);
  WriteTree(dir / "src", tree);
  const std::vector<std::vector<std::string>> settings = {{"--filter", "lzma", "--slice", "8K"},
                                                          {"--type", "2", "--slice", "4M"}};
  for (const std::vector<std::string>& options : settings) {
    std::vector<uint8_t> packs[2];
    const char* jobs[2] = {"1", "6"};
    for (int i = 0; i < 2; ++i) {
      const std::string pack = dir / (std::string("p") + jobs[i] + ".kaz");
      // Both settings use the names p1.kaz and p6.kaz, and pack refuses a file that exists, so the
      // pack of the previous setting has to go first.
      RemovePath(pack);
      std::vector<std::string> args = {"pack", dir / "src", pack, "-j", jobs[i]};
      args.insert(args.end(), options.begin(), options.end());
      const RunResult r = RunKaz(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      packs[i] = ReadFileBytes(pack);
      // The identity fills bytes 73 to 88; this makes sure that the fill below stays inside the
      // buffer.
      ASSERT_GT(packs[i].size(), 89u);
      std::fill_n(packs[i].begin() + 73, 16, 0);  // the pack's identity
    }
    // EXPECT_TRUE rather than EXPECT_EQ, so that a difference does not print two whole packs.
    // options[1] is the filter or type and names the setting.
    EXPECT_TRUE(packs[0] == packs[1]) << options[1];
  }
}

TEST(PackCommand, RefusesAnExistingPackAndLeavesItAlone) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a.txt", {'a'}}});
  // These four bytes are not a pack: that a file exists under the name is enough for the refusal.
  WriteFileBytes(dir / "p.kaz", {'k', 'e', 'e', 'p'});
  const RunResult r = RunKaz({"pack", dir / "src", dir / "p.kaz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(dir / "p.kaz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code 23 AlreadyExists"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "p.kaz"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(PackCommand, AFailedPackLeavesNoHalfBuiltPack) {
  ScratchDir dir;
  // A path longer than the interface takes (512 characters), after a file that was stored.
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
  WriteTree(dir / "src", {{"a.txt", {'1'}}, {deep, {'2'}}});
  bool written = false;
  try {
    // The path is 3 × 200 + 2 = 602 characters long. Reading the tree back shows whether the file
    // really exists under that name; if not, the test is skipped, as the tool would have nothing
    // to refuse.
    written = ReadTree(dir / "src").count(deep) != 0;
  } catch (const std::exception&) {  // a system whose paths cannot be that long
  }
  if (!written) GTEST_SKIP() << "this file system cannot hold the long path";
  // Read whole, and copied by the library (the pack's default filter in slices of 4 MiB).
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--type", "1", "--slice", "4M"}}) {
    std::vector<std::string> args = {"pack", dir / "src", dir / "p.kaz"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 1);
    // The message has to name the offending file; its last component is enough to recognise it.
    EXPECT_NE(r.err.find(std::string(200, 'f')), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(code 1 InvalidArgument)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("removed the incomplete pack"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir / "p.kaz"));
    EXPECT_FALSE(Exists(dir / "p_KAZ_BAK.tmp"));
    EXPECT_FALSE(Exists(dir / "p.kaz.KAZ_BAK.tmp"));
  }
}

// A run killed while it builds (its files stored, no tables yet; or complete but not yet moved)
// leaves no pack under PACK, and the same command then succeeds and clears what it left.
TEST(PackCommand, AKilledRunLeavesNoPackAndDoesNotBlockTheNext) {
  ScratchDir dir;
  const Tree source = {{"a.txt", std::vector<uint8_t>(3000, 'a')}, {"d/", {}}, {"d/b.bin", {'b', 0, 'b'}}};
  WriteTree(dir / "src", source);
  // A directory of its own for the pack, so that reading it as a tree shows exactly what the runs
  // left there.
  MakeDirs(dir / "out");
  for (const char* point : {"pack-before-tables", "pack-before-move"}) {
    SCOPED_TRACE(point);
    RunOptions kill;
    kill.set["KAZ_TEST_KILL_AT"] = point;
    RunResult r = RunKaz({"pack", dir / "src", dir / "out/p.kaz", "--type", "1"}, kill);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "") << "killed before it could report";
    EXPECT_FALSE(Exists(dir / "out/p.kaz")) << "no half-built pack under the final name";
    EXPECT_FALSE(ReadTree(dir / "out").empty()) << "the killed run left its temporary";
    r = RunKaz({"ls", dir / "out/p.kaz"});
    EXPECT_EQ(r.exitCode, 1);

    r = RunKaz({"pack", dir / "src", dir / "out/p.kaz", "--type", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One entry, the pack: the killed run's temporary has been cleared and this run left none of
    // its own.
    EXPECT_EQ(ReadTree(dir / "out").size(), 1u) << "only the pack is left";
    r = RunKaz({"verify", dir / "out/p.kaz"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = RunKaz({"extract", dir / "out/p.kaz", dir / "x"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(dir / "x"), source);
    // The second round starts clean: pack would refuse the existing p.kaz, and the extracted tree
    // must hold this round's files alone.
    RemovePath(dir / "x");
    RemovePath(dir / "out/p.kaz");
  }
  // The temporary of a run that is still alive (its lock is held) is left alone.
  {
    // The lock and the temporary share the name up to the extension, which ties them together. The
    // lock object lives to the end of this block, so it is held while pack runs.
    HeldLock live(dir / "out/p.kaz.part-1-0.lock");
    ASSERT_TRUE(live.ok());
    WriteFileBytes(dir / "out/p.kaz.part-1-0.kaz", {'b', 'u', 's', 'y'});
    const RunResult r = RunKaz({"pack", dir / "src", dir / "out/p.kaz"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "out/p.kaz.part-1-0.kaz"), (std::vector<uint8_t>{'b', 'u', 's', 'y'}));
  }
}

TEST(PackCommand, RelativePathsAreTakenFromTheCurrentDirectory) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"x/y.txt", {'y'}}});
  RunOptions inDir;
  inDir.cwd = dir.path();
  RunResult r = RunKaz({"pack", "src", "p.kaz"}, inDir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"cat", "p.kaz", "x/y.txt"}, inDir);
  EXPECT_EQ(r.out, "y");
}

TEST(PackCommand, FindsTheLibraryBesideItselfWithoutSettings) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a", {'a'}}});
  RunOptions noLibrary;
  noLibrary.unset = {"KAZ_LIBRARY"};
  RunResult r = RunKaz({"pack", dir / "src", dir / "p.kaz"}, noLibrary);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A library named with --lib that cannot be loaded is an error; the tool does not fall back to
  // the one it found in the run above.
  r = RunKaz({"--lib", dir / "missing.so", "ls", dir / "p.kaz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot load the library"), std::string::npos) << r.err;
}

// Extraction reads files on several threads; the tree it writes does not depend on how many.
TEST(Extract, EveryThreadCountWritesTheSameTree) {
  ScratchDir dir;
  WriteTree(dir / "src", MixedTree(21, 150));
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "p.kaz", "--type", "1", "--slice", "64K"}).exitCode, 0);
  for (const char* jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(jobs);
    // Each thread count writes into a directory of its own, so files from an earlier round cannot
    // hide ones that are missing.
    const std::string out = dir / (std::string("out") + jobs);
    const RunResult r = RunKaz({"extract", dir / "p.kaz", out, "-j", jobs});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("extracted 150 files"), std::string::npos) << r.out;
    EXPECT_EQ(ReadTree(out), ReadTree(dir / "src"));
  }
  // Zero threads is a usage error, exit code 2, as distinct from the 1 of a command that fails
  // while running.
  EXPECT_EQ(RunKaz({"extract", dir / "p.kaz", dir / "x", "-j", "0"}).exitCode, 2);
}


// What an extraction killed part-way left beside the files it was writing is removed by the next
// extraction into those directories; a file that a live process is writing, and names that are
// only alike, stay.
TEST(Extract, RemovesWhatAKilledExtractionLeft) {
  ScratchDir dir;
  const Tree tree = {{"a.txt", {'a'}}, {"sub/", {}}, {"sub/b.txt", {'b'}}};
  WriteTree(dir / "src", tree);
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "p.kaz"}).exitCode, 0);
  // Carries the test's own process id, which is certain to be alive during the extraction, so this
  // file counts as being written.
  const std::string live = ".kaz-part-" + std::to_string(TestProcessId()) + "-4";
  const Tree left = {{".kaz-part-2147483646-3", {'x'}},  // no such process
                     {"sub/.kaz-part-2147483645-0", {'y'}},
                     {"sub/" + live, {'z'}},
                     {"sub/.kaz-part-0-1", {'0'}},
                     {"sub/.kaz-part-notes.txt", {'n'}},
                     {"sub/.kaz-part-2147483646-3.txt", {'t'}}};
  WriteTree(dir / "out", left);
  const RunResult r = RunKaz({"extract", dir / "p.kaz", dir / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Tree expected = tree;
  // Each of these misses the pattern in one respect: process id 0, no numbers at all, and a
  // further extension after the numbers.
  for (const char* kept : {"sub/.kaz-part-0-1", "sub/.kaz-part-notes.txt", "sub/.kaz-part-2147483646-3.txt"}) {
    expected[kept] = left.at(kept);
  }
  expected["sub/" + live] = left.at("sub/" + live);
  EXPECT_EQ(ReadTree(dir / "out"), expected);
}

// An extraction over an older tree that is killed just before it moves a finished file over the
// old one, or that runs out of disk space, leaves every old file whole; the next extraction
// removes what the killed one left and writes the tree.
TEST(Extract, AKilledOrFullExtractionKeepsTheOldFiles) {
  ScratchDir dir;
  const Tree tree = {{"a.txt", std::vector<uint8_t>(3000, 'a')}, {"sub/", {}}, {"sub/b.bin", std::vector<uint8_t>(90000, 'b')}};
  WriteTree(dir / "src", tree);
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "p.kaz"}).exitCode, 0);
  const Tree old = {{"a.txt", {'o', 'l', 'd'}}, {"sub/", {}}, {"sub/b.bin", {'o', 'l', 'd'}}};
  struct Case {
    const char* name;
    RunOptions options;
  };
  std::vector<Case> cases(1);
  cases[0].name = "killed before the first move";
  cases[0].options.set["KAZ_TEST_KILL_AT"] = "extract-before-move";
  if (kFileSizeLimitAvailable) {
    cases.push_back({"a disk with room for 1,000 bytes per file", RunOptions()});
    // Both files of the tree, at 3,000 and 90,000 bytes, exceed the limit, so neither can be
    // written whole.
    cases.back().options.fileSizeLimit = 1000;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out";
    RemovePath(out);
    WriteTree(out, old);
    // With one thread a single file is in progress when the run is killed, which makes the number
    // of leftovers exact.
    RunResult r = RunKaz({"extract", dir / "p.kaz", out, "-j", "1"}, c.options);
    EXPECT_NE(r.exitCode, 0);
    // The old tree has three entries. The killed run leaves a fourth, its part-written file; the
    // run that hits the size limit lives on to remove its own, so three remain. An empty `set`
    // identifies that case.
    EXPECT_EQ(ReadTree(out).size(), old.size() + (c.options.set.empty() ? 0 : 1))
        << "the old files, and the killed run's part-written file";
    for (const auto& [name, content] : old) EXPECT_EQ(ReadTree(out).at(name), content) << name;
    r = RunKaz({"extract", dir / "p.kaz", out, "-j", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(out), tree);
  }
}

// --lzma-x86 off stores the unconverted streams only: other (here larger) stored bytes for
// machine code, the same content read back; a bad value is a usage error.
TEST(PackLzmaConverter, OffStoresOtherBytesOfTheSameContent) {
  ScratchDir dir;
  using kaz::support::CallHeavyCode;
  Tree tree = {{"bin/a.dll", CallHeavyCode(300000, 3)}, {"bin/b.exe", CallHeavyCode(120000, 4)},
               {"text.txt", std::vector<uint8_t>(5000, 'x')}};
  WriteTree(dir / "src", tree);
  uint64_t sizes[2] = {};
  const char* modes[2] = {"auto", "off"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(modes[i]);
    const std::string pack = dir / (std::string(modes[i]) + ".kaz");
    RunResult r = RunKaz({"pack", dir / "src", pack, "--filter", "lzma", "--lzma-x86", modes[i]});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    sizes[i] = ReadFileBytes(pack).size();
    r = RunKaz({"extract", pack, dir / (std::string("out_") + modes[i])});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Checked for both modes: the option changes how the bytes are stored, and extraction needs no
    // matching option to undo it.
    EXPECT_EQ(ReadTree(dir / (std::string("out_") + modes[i])), ReadTree(dir / "src"));
  }
  // Strictly smaller, so the test also fails if "auto" converts nothing and both packs come out
  // alike.
  EXPECT_LT(sizes[0], sizes[1]) << "the converted streams win on machine code";
  // A near miss of "off": the value must match exactly and is not taken as an abbreviation.
  const RunResult r = RunKaz({"pack", dir / "src", dir / "bad.kaz", "--lzma-x86", "of"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--lzma-x86 takes auto or off"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kaztest
