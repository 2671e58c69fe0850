// The shared library exports exactly the four entry points and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(_WIN32)
// KAZ.dll: the names and ordinals of its export table, read from the PE32 file itself.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

std::map<std::string, uint32_t> ExportedOrdinals(const std::string& library) {
  std::ifstream in(library, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, uint32_t> out;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return out;
  const size_t pe = Le(b, 0x3C, 4);
  if (Le(b, pe, 4) != 0x4550) return out;  // "PE\0\0"
  const size_t sections = Le(b, pe + 6, 2);
  const size_t optional = pe + 24;
  const size_t optionalSize = Le(b, pe + 20, 2);
  if (Le(b, optional, 2) != 0x10B) return out;  // PE32
  const uint32_t exportRva = Le(b, optional + 96, 4);
  // An address of the image as an offset in the file, through the section table.
  auto offset = [&](uint32_t rva) -> size_t {
    for (size_t s = 0; s < sections; ++s) {
      const size_t h = optional + optionalSize + s * 40;
      const uint32_t va = Le(b, h + 12, 4), rawSize = Le(b, h + 16, 4), raw = Le(b, h + 20, 4);
      if (rva >= va && rva < va + rawSize) return raw + (rva - va);
    }
    return b.size();
  };
  const size_t dir = offset(exportRva);
  const uint32_t base = Le(b, dir + 16, 4);
  const uint32_t count = Le(b, dir + 24, 4);
  const size_t names = offset(Le(b, dir + 32, 4));
  const size_t ordinals = offset(Le(b, dir + 36, 4));
  for (uint32_t i = 0; i < count && i < 1000; ++i) {
    size_t at = offset(Le(b, names + 4 * i, 4));
    std::string name;
    while (at < b.size() && b[at] != 0) name.push_back(static_cast<char>(b[at++]));
    out[name] = base + Le(b, ordinals + 2 * i, 2);
  }
  return out;
}

TEST(Exports, OnlyTheFourEntryPointsAtOrdinalsOneToFour) {
  const std::map<std::string, uint32_t> expected = {
      {"CreateKAZ", 1}, {"ReleaseKAZ", 2}, {"SequenceKAZ", 3}, {"SetUseMemPool", 4}};
  EXPECT_EQ(ExportedOrdinals(KAZ_LIBRARY_PATH), expected);
}
#else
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
#endif

}  // namespace
