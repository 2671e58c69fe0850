// pack and add on trees as real systems have them: names that differ only in case and
// symbolic links of every kind. The pack is completed, each left-out entry is named, the exit
// status is 1, and what was stored verifies and extracts unchanged.
// POSIX only: a Windows directory cannot hold two names that differ only in case, and symbolic
// links there need privileges a test cannot count on.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tool_runner.h"

namespace kaztest {
namespace {

std::vector<uint8_t> B(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class RealTree : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTree(dir_ / "src", {
                                {"Index.html", B("upper")},
                                {"index.html", B("lower")},
                                {"Docs/a.txt", B("a")},
                                {"docs/b.txt", B("b")},
                                {"real.txt", B("real")},
                                {"sub/s.txt", B("s")},
                            });
    WriteTree(dir_ / "outside", {{"o.txt", B("o")}});
    Link("real.txt", "src/file_link");        // to a file: stored as a file
    Link("../outside", "src/outside_link");   // to a directory outside: followed
    Link("sub", "src/inner_link");            // into the tree: skipped
    Link("..", "src/sub/up");                 // to the top of the tree: skipped
    Link("../outside", "outside/back");       // reached through outside_link: a loop
    Link("missing", "src/dangling");          // nothing there: skipped
  }

  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / at).c_str()), 0) << at;
  }

  // What the pack holds after packing src/.
  static Tree Stored() {
    return {
        {"Docs/", {}},         {"Docs/a.txt", B("a")},      {"Index.html", B("upper")},
        {"file_link", B("real")}, {"outside_link/", {}},    {"outside_link/o.txt", B("o")},
        {"real.txt", B("real")}, {"sub/", {}},              {"sub/s.txt", B("s")},
    };
  }

  // Checks the messages that name what was left out, with the native paths under `src`.
  static void ExpectNamed(const std::string& err, const std::string& src) {
    const struct {
      std::string path;
      std::string reason;
    } named[] = {
        {src + "/index.html", "differs only in case from " + src + "/Index.html"},
        {src + "/docs", "(with everything below it)"},
        {src + "/docs", "differs only in case from " + src + "/Docs"},
        {src + "/inner_link", "skipped: a symbolic link into the tree being packed"},
        {src + "/sub/up", "skipped: a symbolic link into the tree being packed"},
        {src + "/outside_link/back", "skipped: a symbolic link to a directory it is inside of, a loop"},
        {src + "/dangling", "skipped: a symbolic link whose target does not exist"},
    };
    for (const auto& n : named) {
      EXPECT_NE(err.find(n.path + ": " + (n.reason.rfind("skipped", 0) == 0 ? n.reason : "")), std::string::npos)
          << n.path << "\n" << err;
      EXPECT_NE(err.find(n.reason), std::string::npos) << n.reason << "\n" << err;
    }
    EXPECT_NE(err.find("completed with problems: 2 left out for a name that differs only in case, 4 skipped"),
              std::string::npos)
        << err;
  }

  ScratchDir dir_;
};

TEST_F(RealTree, PackCompletesNamesWhatItLeftOutAndVerifies) {
  // Read whole, and copied by the library (the pack's default filter, slices of 4 MiB).
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"none", {"--filter", "none"}},
               {"zlib", {"--filter", "zlib"}},
               {"zlib_copied", {"--type", "1", "--slice", "4M"}}};
  for (const auto& c : cases) {
    const char* filter = c.name;
    const std::string pack = dir_ / (std::string(filter) + ".kaz");
    std::vector<std::string> args = {"pack", dir_ / "src", pack};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectNamed(r.err, dir_ / "src");
    EXPECT_NE(r.out.find("6 files, 3 directories; content "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", pack file "), std::string::npos) << r.out;

    r = RunKaz({"verify", pack});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string out = dir_ / (std::string(filter) + "_out");
    r = RunKaz({"extract", pack, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(out), Stored()) << filter;
  }
}

TEST_F(RealTree, AddCompletesTheSameWayBelowAPath) {
  WriteTree(dir_ / "base", {{"keep.txt", B("k")}});
  const std::string pack = dir_ / "p.kaz";
  ASSERT_EQ(RunKaz({"pack", dir_ / "base", pack}).exitCode, 0);
  Tree expected = {{"keep.txt", B("k")}, {"more/", {}}};
  for (const auto& [rel, content] : Stored()) expected["more/" + rel] = content;
  // Read whole, then copied by the library (the pack's default filter, slices of 4 MiB) over it.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--slice", "4M"}}) {
    std::vector<std::string> args = {"add", pack, dir_ / "src", "more"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ExpectNamed(r.err, dir_ / "src");
    r = RunKaz({"verify", pack});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    RemovePath(dir_ / "out");
    r = RunKaz({"extract", pack, dir_ / "out"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadTree(dir_ / "out"), expected);
  }
}

TEST(RealTreeClean, ATreeWithoutProblemsStillExitsZero) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a/b.txt", B("b")}, {"c.txt", B("c")}});
  ASSERT_EQ(::symlink("c.txt", (dir / "src/link.txt").c_str()), 0);
  const RunResult r = RunKaz({"pack", dir / "src", dir / "p.kaz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("problems"), std::string::npos) << r.err;
}

TEST(RealTreeHelp, TheLinkRuleIsInTheHelp) {
  for (const char* command : {"pack", "add"}) {
    const RunResult r = RunKaz({command, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("differ only in case"), std::string::npos) << command << r.out;
  }
  const RunResult r = RunKaz({"pack", "--help"});
  EXPECT_NE(r.out.find("unless it leads\ninto DIR itself or to a directory it lies inside of (a loop)"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kaztest

#endif  // !_WIN32
