// kaz diff and kaz apply: a patch made from two trees or two packs turns the base into the new
// content, and is refused by every pack that is not its base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.h"
#include "kaz/content_hash.h"

namespace kaztest {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The new version of a MixedTree: changed files (one of them at the same size), removed files,
// a removed directory, added files and an added empty directory, a file that becomes a
// directory and a directory that becomes a file.
Tree NextVersion(Tree tree) {
  size_t n = 0;
  std::vector<std::string> drop;
  for (auto& [rel, content] : tree) {
    if (rel.back() == '/') continue;
    ++n;
    if (n % 7 == 0) {
      content.push_back('!');
    } else if (n % 11 == 0 && !content.empty()) {
      content[content.size() / 2] ^= 0x5A;  // same size, other content
    } else if (n % 13 == 0) {
      drop.push_back(rel);
    }
  }
  for (const std::string& rel : drop) tree.erase(rel);
  for (auto it = tree.begin(); it != tree.end();) {
    it = it->first.rfind("sound/", 0) == 0 ? tree.erase(it) : std::next(it);
  }
  tree["added/new 100%.txt"] = Bytes("a name with a space and a percent sign");
  tree["maps/added.bin"] = std::vector<uint8_t>(70000, 7);
  tree["fresh_empty/"] = {};
  tree.erase("was_file");
  tree.erase("was_dir/child.txt");
  tree["was_file/inside.txt"] = Bytes("now a directory");
  tree["was_dir"] = Bytes("now a file");
  return tree;
}

Tree FirstVersion() {
  Tree tree = MixedTree(11, 90);
  tree["was_file"] = Bytes("a file first");
  tree["was_dir/child.txt"] = Bytes("a directory first");
  return tree;
}

struct DiffCase {
  const char* name;
  bool fromPacks;  // OLD and NEW given as packs (else as directories)
  std::vector<std::string> packOptions;
  const char* key;  // given to every command through KAZ_KEY; null for the default key
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class PatchRoundTrip : public ::testing::TestWithParam<DiffCase> {};

TEST_P(PatchRoundTrip, TurnsTheBaseIntoTheNewTreeAndIsRefusedAfterwards) {
  const DiffCase& c = GetParam();
  RunOptions opts;
  if (c.key != nullptr) opts.set["KAZ_KEY"] = c.key;
  ScratchDir dir;
  const Tree oldTree = FirstVersion();
  const Tree newTree = NextVersion(oldTree);
  WriteTree(dir / "old", oldTree);
  WriteTree(dir / "new", newTree);
  auto pack = [&](const std::string& src, const std::string& out) {
    std::vector<std::string> args = {"pack", src, out};
    args.insert(args.end(), c.packOptions.begin(), c.packOptions.end());
    const RunResult r = RunKaz(args, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  pack(dir / "old", dir / "base.kaz");
  std::string oldArg = dir / "old";
  std::string newArg = dir / "new";
  if (c.fromPacks) {
    pack(dir / "old", dir / "old.kaz");
    pack(dir / "new", dir / "new.kaz");
    oldArg = dir / "old.kaz";
    newArg = dir / "new.kaz";
  }
  std::vector<std::string> args = {"diff", oldArg, newArg, dir / "patch.kaz", "-j", "3"};
  if (!c.fromPacks) args.insert(args.end(), c.packOptions.begin(), c.packOptions.end());
  RunResult r = RunKaz(args, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The patch carries exactly the files that are new or changed, and nothing else.
  r = RunKaz({"extract", dir / "patch.kaz", dir / "carried"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Tree carried = ReadTree(dir / "carried");
  ASSERT_EQ(carried.count(".kazpatch"), 1u);
  carried.erase(".kazpatch");
  for (const auto& [rel, content] : newTree) {
    if (rel.back() == '/') continue;
    const auto old = oldTree.find(rel);
    const bool expected = old == oldTree.end() || old->second != content;
    EXPECT_EQ(carried.count(rel), expected ? 1u : 0u) << rel;
    if (expected && carried.count(rel) != 0) {
      EXPECT_EQ(carried.at(rel), content) << rel;
    }
  }
  for (const auto& [rel, content] : carried) {
    EXPECT_TRUE(rel.back() == '/' || newTree.count(rel) != 0) << "carried without need: " << rel;
  }
  r = RunKaz({"verify", dir / "patch.kaz"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  r = RunKaz({"apply", dir / "base.kaz", dir / "patch.kaz"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"extract", dir / "base.kaz", dir / "result"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTree(dir / "result"), ReadTree(dir / "new"));
  r = RunKaz({"verify", dir / "base.kaz"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // Applied once, the pack is no longer the base; nor is any other pack.
  const std::vector<uint8_t> applied = ReadFileBytes(dir / "base.kaz");
  r = RunKaz({"apply", dir / "base.kaz", dir / "patch.kaz"}, opts);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not the base this patch was made for"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "base.kaz"), applied) << "a refused pack stays byte for byte as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PatchRoundTrip,
    ::testing::Values(DiffCase{"directories_plain", false, {}, nullptr},
                      DiffCase{"directories_zlib_sliced", false, {"--type", "1", "--filter", "zlib", "--slice", "64K"}, nullptr},
                      DiffCase{"packs_zlib", true, {"--type", "1"}, nullptr},
                      DiffCase{"packs_aes_with_key", true, {"--filter", "aes"}, "patch key"}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

TEST(PatchRefusal, PacksThatAreNotTheBaseStayUnchanged) {
  ScratchDir dir;
  const Tree oldTree = FirstVersion();
  WriteTree(dir / "old", oldTree);
  WriteTree(dir / "new", NextVersion(oldTree));
  ASSERT_EQ(RunKaz({"diff", dir / "old", dir / "new", dir / "patch.kaz"}).exitCode, 0);

  struct Other {
    const char* name;
    Tree tree;
  };
  Tree sameListing = oldTree;  // every path and size as the base, one replaced file's content not
  for (auto& [rel, content] : sameListing) {
    if (rel.back() != '/' && !content.empty() && NextVersion(oldTree).count(rel) != 0 &&
        NextVersion(oldTree).at(rel).size() == content.size() + 1) {
      content[0] ^= 1;
      break;
    }
  }
  Tree extraFile = oldTree;
  extraFile["one_more.txt"] = Bytes("x");
  const std::vector<Other> others = {{"same_listing_other_content", sameListing},
                                     {"one_file_more", extraFile},
                                     {"the_new_tree", NextVersion(oldTree)}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    const std::string src = dir / (std::string("src_") + o.name);
    const std::string pack = dir / (std::string(o.name) + ".kaz");
    WriteTree(src, o.tree);
    ASSERT_EQ(RunKaz({"pack", src, pack}).exitCode, 0);
    const std::vector<uint8_t> before = ReadFileBytes(pack);
    // The files are checked on several threads and, with -j 1, one after the other.
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, std::vector<std::string>{"-j", "1"}}) {
      std::vector<std::string> args = {"apply", pack, dir / "patch.kaz"};
      args.insert(args.end(), jobs.begin(), jobs.end());
      const RunResult r = RunKaz(args);
      EXPECT_EQ(r.exitCode, 1) << jobs.size();
      EXPECT_NE(r.err.find("is not the base this patch was made for"), std::string::npos) << r.err;
      EXPECT_EQ(ReadFileBytes(pack), before);
    }
  }
}

TEST(PatchRefusal, PacksWithoutASoundManifestAreNoPatch) {
  ScratchDir dir;
  WriteTree(dir / "base", {{"a.txt", Bytes("a")}});
  ASSERT_EQ(RunKaz({"pack", dir / "base", dir / "base.kaz"}).exitCode, 0);
  const std::vector<uint8_t> before = ReadFileBytes(dir / "base.kaz");
  const struct {
    const char* name;
    Tree tree;
    const char* message;
  } cases[] = {
      {"plain_pack", {{"a.txt", Bytes("b")}}, "is not a patch made by 'kaz diff'"},
      {"other_version", {{".kazpatch", Bytes("KAZ-PATCH 9\n")}}, "bad patch manifest"},
      {"no_base", {{".kazpatch", Bytes("KAZ-PATCH 1\nremove \\a.txt\n")}}, "bad patch manifest"},
      {"unknown_line", {{".kazpatch", Bytes("KAZ-PATCH 1\nbase 00000000000000000000000000000000 1\nrun x\n")}},
       "bad patch manifest"},
      {"bad_escape", {{".kazpatch", Bytes("KAZ-PATCH 1\nbase 00000000000000000000000000000000 1\nremove \\a%G1\n")}},
       "bad patch manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir / (std::string("p_") + c.name);
    const std::string patch = src + ".kaz";
    WriteTree(src, c.tree);
    ASSERT_EQ(RunKaz({"pack", src, patch}).exitCode, 0);
    const RunResult r = RunKaz({"apply", dir / "base.kaz", patch});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "base.kaz"), before);
  }
  // A tree that holds the manifest's name cannot be diffed into a patch.
  WriteTree(dir / "odd", {{".kazpatch", Bytes("game data")}});
  const RunResult r = RunKaz({"diff", dir / "base", dir / "odd", dir / "odd_patch.kaz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(Exists(dir / "odd_patch.kaz"));
}

// A base pack and a patch for it; each case applies the patch to its own copy of the base.
class PatchCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const Tree oldTree = FirstVersion();
    WriteTree(dir_ / "old", oldTree);
    WriteTree(dir_ / "new", NextVersion(oldTree));
    ASSERT_EQ(RunKaz({"pack", dir_ / "old", dir_ / "base.kaz", "--type", "1"}).exitCode, 0);
    ASSERT_EQ(RunKaz({"diff", dir_ / "old", dir_ / "new", patch()}).exitCode, 0);
  }
  std::string patch() const { return dir_ / "patch.kaz"; }
  // A fresh copy of the base named after `label`.
  std::string BaseCopy(const std::string& label) const {
    const std::string work = dir_ / ("work_" + label + ".kaz");
    WriteFileBytes(work, ReadFileBytes(dir_ / "base.kaz"));
    return work;
  }
  // After an apply that did not finish: the next load gives the base as it was, and the same
  // patch then turns it into the new tree.
  void ExpectTheBaseThatThePatchCompletes(const std::string& work, const std::string& label) const {
    const std::string out = dir_ / ("old_" + label);
    RunResult r = RunKaz({"extract", work, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(out), ReadTree(dir_ / "old"));
    r = RunKaz({"apply", work, patch()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Exists(work + ".KAZ_BAK.tmp")) << "the completed session removes its backup";
    const std::string done = dir_ / ("new_" + label);
    ASSERT_EQ(RunKaz({"extract", work, done}).exitCode, 0);
    EXPECT_EQ(ReadTree(done), ReadTree(dir_ / "new"));
  }

  ScratchDir dir_;
};

TEST_F(PatchCrash, AKilledApplyLeavesTheBaseThatTheSamePatchThenCompletes) {
  for (int stores : {0, 1, 4, 9}) {
    SCOPED_TRACE(stores);
    const std::string label = std::to_string(stores);
    const std::string work = BaseCopy(label);
    RunOptions kill;
    kill.set["KAZ_TOOL_KILL_AFTER_STORES"] = label;
    const RunResult r = RunKaz({"apply", work, patch()}, kill);
    ASSERT_EQ(r.exitCode, 9) << r.err;
    ExpectTheBaseThatThePatchCompletes(work, label);
  }
}

// A disk that fills up part-way through an apply (a file size limit for the tool's process)
// leaves no half-applied patch, whether it fills up while files are stored or while the tables
// are written at the end.
TEST_F(PatchCrash, AnApplyThatFailsPartWayLeavesTheBaseThatTheSamePatchThenCompletes) {
  if (!kFileSizeLimitAvailable) GTEST_SKIP() << "no file size limit for a child process here";
  const uint64_t baseSize = ReadFileBytes(dir_ / "base.kaz").size();
  const uint64_t patchSize = ReadFileBytes(patch()).size();
  const std::string patched = BaseCopy("whole");
  ASSERT_EQ(RunKaz({"apply", patched, patch()}).exitCode, 0);
  const uint64_t patchedSize = ReadFileBytes(patched).size();
  ASSERT_GT(patchedSize, baseSize + patchSize / 3);
  const struct {
    const char* name;
    uint64_t limit;
    const char* message;
  } cases[] = {
      {"room for nothing", baseSize, "nothing was applied"},
      {"room for the first stores", baseSize + patchSize / 8, "nothing was applied"},
      {"room for a third of the patch", baseSize + patchSize / 3, "nothing was applied"},
      {"no room for the tables' last byte", patchedSize - 1, "either its old content or the whole patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = std::to_string(c.limit);
    const std::string work = BaseCopy(label);
    RunOptions limited;
    limited.fileSizeLimit = c.limit;
    const RunResult r = RunKaz({"apply", work, patch()}, limited);
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    ExpectTheBaseThatThePatchCompletes(work, label);
  }
}

TEST(ContentHash, DoesNotDependOnHowTheBytesAreCut) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  const std::string whole = kaztool::HashBytes(data.data(), data.size());
  for (size_t piece : {1u, 3u, 31u, 32u, 33u, 1000u}) {
    kaztool::ContentHash h;
    for (size_t at = 0; at < data.size(); at += piece) h.Update(data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(h.Finish(), whole) << piece;
  }
  // Lengths and single bytes tell content apart, also where a zero-padded tail looks alike.
  std::vector<uint8_t> longer = data;
  longer.push_back(0);
  EXPECT_NE(kaztool::HashBytes(longer.data(), longer.size()), whole);
  data[4999] ^= 1;
  EXPECT_NE(kaztool::HashBytes(data.data(), data.size()), whole);
  EXPECT_NE(kaztool::HashBytes("", 0), kaztool::HashBytes("\0", 1));
}

}  // namespace
}  // namespace kaztest
