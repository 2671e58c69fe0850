// kaz add on a disk that fills up part-way (a file size limit for the tool's process): the file
// being replaced keeps its old content, a new file is not left behind, the summary counts only
// what was stored, and the failure is reported with exit status 1.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace kaztest {
namespace {

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(KazOutOfSpace, FailedAddKeepsWhatItWouldReplaceAndCountsOnlyWhatItStored) {
  if (!kFileSizeLimitAvailable) GTEST_SKIP() << "no file size limit for a child process here";
  struct Case {
    const char* name;
    std::vector<std::string> settings;  // filter and slicing of the stored file
  };
  // Read whole and stored with FillFile; and copied by the library in pieces.
  const Case cases[] = {
      {"filled", {"--filter", "none"}},
      {"filled, sliced", {"--filter", "zlib", "--slice", "8K"}},
      {"copied", {"--slice", "4M"}},
  };
  const std::vector<uint8_t> oldContent = Noise(3000, 1);
  const std::vector<uint8_t> newContent = Noise(40000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteTree(dir / "tree", {{"a.bin", oldContent}, {"keep.txt", {'k', 'e', 'e', 'p'}}});
    ASSERT_EQ(RunKaz({"pack", dir / "tree", dir / "p.kaz"}).exitCode, 0);
    WriteFileBytes(dir / "a.bin", newContent);
    const std::vector<uint8_t> start = ReadFileBytes(dir / "p.kaz");

    bool summaries = false;
    // The pack may grow by nothing, by a block header's worth, by part of the new file.
    for (const uint64_t room : {uint64_t{0}, uint64_t{16}, uint64_t{600}, uint64_t{9000}, uint64_t{30000}}) {
      SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
      WriteFileBytes(dir / "p.kaz", start);
      RunOptions limited;
      limited.fileSizeLimit = start.size() + room;
      std::vector<std::string> args = {"add", dir / "p.kaz", dir / "a.bin", "a.bin"};
      args.insert(args.end(), c.settings.begin(), c.settings.end());
      RunResult r = RunKaz(args, limited);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("a.bin"), std::string::npos) << r.err;
      if (r.out.find("added") != std::string::npos) {
        summaries = true;
        EXPECT_NE(r.out.find("added 0 files (0 replaced)"), std::string::npos) << r.out;
      }
      // A new file that cannot be stored is not left behind, nor the directories made for it.
      args = {"add", dir / "p.kaz", dir / "a.bin", "n/m/a.bin"};
      args.insert(args.end(), c.settings.begin(), c.settings.end());
      r = RunKaz(args, limited);
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;

      r = RunKaz({"cat", dir / "p.kaz", "a.bin"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(r.out == Text(oldContent)) << r.out.size() << " bytes";
      r = RunKaz({"ls", dir / "p.kaz"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "a.bin\nkeep.txt\n");
      r = RunKaz({"verify", dir / "p.kaz"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_TRUE(summaries) << "no run got as far as its summary";

    // With room enough the same command replaces the file.
    RunOptions roomy;
    roomy.fileSizeLimit = start.size() + 4 * newContent.size();
    std::vector<std::string> args = {"add", dir / "p.kaz", dir / "a.bin", "a.bin"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    RunResult r = RunKaz(args, roomy);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("added 1 file (1 replaced)"), std::string::npos) << r.out;
    r = RunKaz({"cat", dir / "p.kaz", "a.bin"});
    EXPECT_TRUE(r.out == Text(newContent)) << r.out.size() << " bytes";
    r = RunKaz({"ls", dir / "p.kaz"});
    EXPECT_EQ(r.out, "a.bin\nkeep.txt\n");
  }
}

// A directory added to a pack on a disk that fills up: every file of it is either stored with
// its new content or left as it was (the one it replaces whole, a new one absent), and the
// summary counts exactly the files stored and, of those, the ones replaced.
TEST(KazOutOfSpace, FailedAddOfADirectoryCountsTheFilesItStored) {
  if (!kFileSizeLimitAvailable) GTEST_SKIP() << "no file size limit for a child process here";
  const std::vector<std::vector<std::string>> settings = {{"--filter", "none"}, {"--slice", "4M"}};
  const std::vector<uint8_t> oldContent = Noise(2000, 9);
  Tree tree;
  for (int i = 0; i < 4; ++i) tree["d/f" + std::to_string(i)] = Noise(6000, 10 + i);
  for (const std::vector<std::string>& set : settings) {
    SCOPED_TRACE(set[0]);
    ScratchDir dir;
    WriteTree(dir / "old", {{"d/f1", oldContent}, {"d/f3", oldContent}});
    ASSERT_EQ(RunKaz({"pack", dir / "old", dir / "p.kaz"}).exitCode, 0);
    WriteTree(dir / "new", tree);
    const std::vector<uint8_t> start = ReadFileBytes(dir / "p.kaz");
    for (const uint64_t room : {uint64_t{3000}, uint64_t{8000}, uint64_t{14000}, uint64_t{20000}}) {
      SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
      WriteFileBytes(dir / "p.kaz", start);
      RunOptions limited;
      limited.fileSizeLimit = start.size() + room;
      std::vector<std::string> args = {"add", dir / "p.kaz", dir / "new/d", "d"};
      args.insert(args.end(), set.begin(), set.end());
      const RunResult added = RunKaz(args, limited);
      uint32_t stored = 0, replaced = 0;
      for (int i = 0; i < 4; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        const RunResult r = RunKaz({"cat", dir / "p.kaz", name});
        const bool existed = i == 1 || i == 3;
        if (r.exitCode == 0 && r.out == Text(tree[name])) {
          ++stored;
          if (existed) ++replaced;
        } else if (existed) {
          EXPECT_TRUE(r.out == Text(oldContent)) << name << ": " << r.out.size() << " bytes";
        } else {
          EXPECT_NE(r.exitCode, 0) << name << " is there with " << r.out.size() << " bytes";
        }
      }
      if (added.exitCode == 0) {
        EXPECT_EQ(stored, 4u);
      } else {
        EXPECT_EQ(added.exitCode, 1) << added.err;
      }
      if (added.out.find("added") != std::string::npos) {
        EXPECT_NE(added.out.find("added " + std::to_string(stored) + (stored == 1 ? " file (" : " files (") + std::to_string(replaced) +
                                 " replaced)"),
                  std::string::npos)
            << added.out;
      }
      EXPECT_EQ(RunKaz({"verify", dir / "p.kaz"}).exitCode, 0);
    }
  }
}

}  // namespace
}  // namespace kaztest
