// The shared library exports exactly the four entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::string command = "nm -D --defined-only --format=posix '" + library + "' 2>/dev/null";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string name, type;
    fields >> name >> type;
    // Absolute symbols are linker bookkeeping (version nodes), not code or data.
    if (!name.empty() && type != "A") names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Exports, OnlyTheFourEntryPoints) {
  std::set<std::string> names = DefinedDynamicSymbols(KAZ_LIBRARY_PATH);
  std::set<std::string> expected = {"CreateKAZ", "ReleaseKAZ", "SequenceKAZ", "SetUseMemPool"};
  EXPECT_EQ(names, expected);
}

}  // namespace
