// The tool's smaller messages: what it says of a missing source, of directories it cannot make,
// of a pack it may not write, its counts, its long listing and its progress bar.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tool_runner.h"

namespace kaztest {
namespace {

// How many times `needle` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ToolMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTree(dir_ / "src", {{"a.txt", {'a', '\n'}},
                             {"big.bin", std::vector<uint8_t>(300000, 'z')},
                             {"sub/", {}},
                             {"sub/c.txt", {'c'}},
                             {"sub/d.txt", {'d'}},
                             {"sub/deeper/", {}},
                             {"sub/deeper/e.txt", {'e'}}});
    const RunResult r = RunKaz({"pack", dir_ / "src", pack(), "--filter", "zlib"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string pack() const { return dir_ / "p.kaz"; }

  ScratchDir dir_;
};

TEST_F(ToolMessages, AMissingSourceIsCalledMissing) {
  // Without PATH the name in the pack would come from the source; it is missing all the same.
  const RunResult named = RunKaz({"add", pack(), dir_ / "nothere.txt", "x.txt"});
  const RunResult unnamed = RunKaz({"add", pack(), dir_ / "nothere.txt"});
  EXPECT_EQ(named.exitCode, 1);
  EXPECT_EQ(unnamed.exitCode, 1);
  EXPECT_NE(named.err.find(dir_ / "nothere.txt: "), std::string::npos) << named.err;
  EXPECT_EQ(unnamed.err, named.err);
}

TEST_F(ToolMessages, ADirectoryThatCannotBeMadeIsNamedOnce) {
  // A file stands where the directory sub would go: neither it nor anything below it can be
  // written, and that is said once, then counted.
  MakeDirs(dir_ / "out");
  WriteFileBytes(dir_ / "out/sub", {'x'});
  const RunResult r = RunKaz({"extract", pack(), dir_ / "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Occurrences(r.err, dir_ / "out/sub: exists and is not a directory"), 1u) << r.err;
  EXPECT_NE(r.err.find("5 entries could not be extracted"), std::string::npos) << r.err;
  EXPECT_EQ(Occurrences(r.err, "\n"), 2u) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ / "out/a.txt"), (std::vector<uint8_t>{'a', '\n'}));
}

TEST_F(ToolMessages, CountsAgreeWithTheirNumber) {
  WriteTree(dir_ / "one", {{"f.txt", {'f'}}, {"d/", {}}});
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"pack", dir_ / "one", dir_ / "one.kaz"}, "one.kaz: 1 file, 1 directory; content 1 B"},
      {{"extract", dir_ / "one.kaz", dir_ / "one_out"}, "extracted 1 file, 1 directory, 1 B"},
      {{"info", dir_ / "one.kaz"}, "(1 file, 1 directory)"},
      {{"add", dir_ / "one.kaz", dir_ / "src/sub", "sub"}, "added 3 files (0 replaced), 2 directories"},
      {{"info", pack()}, "(5 files, 2 directories)"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunKaz(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.args[0] << ": " << r.out;
  }
}

TEST_F(ToolMessages, TheLongListingShowsNoFilterForDirectories) {
  const RunResult r = RunKaz({"ls", "-l", pack()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t directories = 0, files = 0;
  size_t start = 0;
  for (size_t end = r.out.find('\n'); end != std::string::npos; start = end + 1, end = r.out.find('\n', start)) {
    char type = 0, filter[16] = {};
    unsigned size = 0;
    ASSERT_EQ(std::sscanf(r.out.substr(start, end - start).c_str(), "%c %u %15s", &type, &size, filter), 3)
        << r.out;
    if (type == 'd') {
      ++directories;
      EXPECT_STREQ(filter, "-") << r.out;
    } else {
      ++files;
      EXPECT_STREQ(filter, "zlib") << r.out;
    }
  }
  EXPECT_EQ(directories, 2u);
  EXPECT_EQ(files, 5u);
}

TEST_F(ToolMessages, APackThatCannotBeWrittenSaysWhy) {
  // Without write permission; as root, whom permission bits do not keep out, an immutable file
  // where the file system has the flag.
  bool immutable = false;
#ifndef _WIN32
  if (::geteuid() == 0) immutable = std::system(("chattr +i '" + pack() + "' 2>/dev/null").c_str()) == 0;
#endif
  namespace fs = std::filesystem;
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (!immutable) fs::permissions(pack(), write, fs::perm_options::remove);
  auto restore = [&] {
#ifndef _WIN32
    if (immutable) {
      EXPECT_EQ(std::system(("chattr -i '" + pack() + "'").c_str()), 0);
    }
#endif
    fs::permissions(pack(), fs::perms::owner_write, fs::perm_options::add);
  };
  if (std::FILE* probe = std::fopen(pack().c_str(), "r+b")) {
    std::fclose(probe);
    restore();
    GTEST_SKIP() << "nothing here keeps this process from writing the pack";
  }
  const RunResult r = RunKaz({"add", pack(), dir_ / "src/a.txt", "new.txt"});
  restore();
  EXPECT_EQ(r.exitCode, 1);
  const std::string lead = pack() + ": cannot open the pack: ";
  const size_t at = r.err.find(lead);
  ASSERT_NE(at, std::string::npos) << r.err;
  const size_t code = r.err.find(" (code 4 OpenFailed)", at);
  ASSERT_NE(code, std::string::npos) << r.err;
  const std::string reason = r.err.substr(at + lead.size(), code - at - lead.size());
  EXPECT_FALSE(reason.empty());
#ifndef _WIN32
  EXPECT_EQ(reason, std::strerror(immutable ? EPERM : EACCES));
#endif
}

TEST_F(ToolMessages, TheProgressBarKeepsItsWidth) {
  if (!kTerminalAvailable) GTEST_SKIP() << "no terminal to give the tool on this system";
  RunOptions terminal;
  terminal.stderrTerminal = true;
  const RunResult r = RunKaz({"extract", pack(), dir_ / "out"}, terminal);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Every drawing of the bar starts with "\r"; the first shows 0 B, the last the whole size.
  std::vector<std::string> bars;
  size_t start = r.err.find('\r');
  while (start != std::string::npos) {
    const size_t end = r.err.find_first_of("\r\n", start + 1);
    const std::string line = r.err.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (line.find('[') != std::string::npos) bars.push_back(line);
    start = r.err.find('\r', start + 1);
  }
  ASSERT_GE(bars.size(), 2u) << r.err;
  EXPECT_NE(bars.front().find(" 0 B / "), std::string::npos) << bars.front();
  for (const std::string& bar : bars) {
    EXPECT_EQ(bar.find(']'), bars.front().find(']')) << bar;
    EXPECT_EQ(bar.size(), bars.front().size()) << bar;
  }
}

}  // namespace
}  // namespace kaztest
