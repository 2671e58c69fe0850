// `kaz ls` prints names with control characters in them as backslash escapes, one line per
// entry, in the short and the long form; --json keeps its own escapes. Messages on standard
// error that name such entries escape them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// First: on Windows it brings <windows.h>, whose macros would rename kaz.hpp's CreateFile.
#include "build_library.h"

#include "kaz.hpp"
#include "tool_runner.h"

namespace kaztest {
namespace {

// The names the pack holds (paths inside it, '\' separating) and how `kaz ls` shows each.
struct Name {
  const char* inner;
  const char* shown;
};
const Name kNames[] = {
    {"\\plain.txt", "plain.txt"},
    {"\\a\nb.txt", "a\\nb.txt"},
    {"\\tab\there", "tab\\there"},
    {"\\cr\rname", "cr\\rname"},
    {"\\esc\x1b[31mred", "esc\\x1b[31mred"},
    {"\\bell\x07" "del\x7f", "bell\\x07del\\x7f"},
    {"\\next\xc2\x85line", "next\\u0085line"},
    {"\\caf\xc3\xa9", "caf\xc3\xa9"},  // not a control character: as it is
    {"\\d\n", "d\\n/"},               // a directory
    {"\\d\n\\in\x01side", "d\\n/in\\x01side"},
};

bool IsDirectory(const Name& n) { return std::string(n.shown).back() == '/'; }

// Writes the pack of kNames through the library, which takes any of these names.
void WritePack(const std::string& pack) {
  kazpp::Library lib;
  std::string error;
  ASSERT_TRUE(BuildLibrary(&lib, &error)) << error;
  kazpp::Root root(lib);
  ASSERT_TRUE(root.ok());
  ASSERT_FALSE(root.Init());
  std::error_code ec;
  kazpp::PackOptions options;
  options.unitSize = 512;
  kazpp::Mount mount = root.CreatePack(pack, "\\names", ec, options);
  ASSERT_FALSE(ec) << ec.message();
  for (const Name& n : kNames) {
    const std::error_code made =
        IsDirectory(n) ? mount.CreateDirectory(n.inner) : mount.WriteFile(n.inner, std::string("x").data(), 1);
    ASSERT_FALSE(made) << n.shown << ": " << made.message();
  }
  ASSERT_FALSE(mount.Unmount());
  ASSERT_FALSE(root.Uninit());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KazLsNames, ControlCharactersAreEscaped) {
  ScratchDir dir;
  const std::string pack = dir / "names.kaz";
  WritePack(pack);
  if (::testing::Test::HasFatalFailure()) return;

  std::set<std::string> expected;
  for (const Name& n : kNames) expected.insert(n.shown);

  const RunResult shortForm = RunKaz({"ls", pack});
  ASSERT_EQ(0, shortForm.exitCode) << shortForm.err;
  const std::vector<std::string> lines = Lines(shortForm.out);
  EXPECT_EQ(expected, std::set<std::string>(lines.begin(), lines.end())) << shortForm.out;
  EXPECT_EQ(std::size(kNames), lines.size()) << "one line per entry";

  const RunResult longForm = RunKaz({"ls", "-l", pack});
  ASSERT_EQ(0, longForm.exitCode) << longForm.err;
  std::set<std::string> ends;
  for (const std::string& line : Lines(longForm.out)) ends.insert(line.substr(line.rfind("  ") + 2));
  EXPECT_EQ(expected, ends) << longForm.out;

  for (const RunResult* r : {&shortForm, &longForm}) {
    const bool raw = std::any_of(r->out.begin(), r->out.end(), [](char c) {
      const unsigned char u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\n') || u == 0x7F;
    });
    EXPECT_FALSE(raw) << "no control character but the line ends";
    EXPECT_EQ(std::string::npos, r->out.find("\xc2\x85"));
  }

  const RunResult json = RunKaz({"ls", "--json", pack});
  ASSERT_EQ(0, json.exitCode) << json.err;
  EXPECT_NE(std::string::npos, json.out.find("\"path\": \"a\\nb.txt\"")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"path\": \"esc\\u001b[31mred\"")) << json.out;
}

// A pack's names reach standard error only escaped: extracting where the entries cannot be
// made (on POSIX a file takes the place of the directory "d\n"; Windows refuses control
// characters in file names) names them in messages.
TEST(KazLsNames, MessagesEscapeTheNamesTheyShow) {
  ScratchDir dir;
  const std::string pack = dir / "names.kaz";
  WritePack(pack);
  if (::testing::Test::HasFatalFailure()) return;
  MakeDirs(dir / "out");
#ifndef _WIN32
  WriteFileBytes(dir / "out/d\n", {'x'});
#endif

  const RunResult r = RunKaz({"extract", pack, dir / "out"});
  EXPECT_EQ(1, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("d\\n")) << r.err;
  const bool raw = std::any_of(r.err.begin(), r.err.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\n') || u == 0x7F;
  });
  EXPECT_FALSE(raw) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("\xc2\x85"));
}

}  // namespace
}  // namespace kaztest
