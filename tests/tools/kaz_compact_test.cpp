// kaz compact: a pack rewritten without its free space, with its files, their settings and the
// pack's own settings kept; and what an interrupted compaction or rewrite leaves, taken up by the
// next run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace kaztest {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A number field of `kaz info --json` or `ls --json` output; -1 when absent.
long long JsonNumber(const std::string& json, const std::string& field) {
  const size_t at = json.find("\"" + field + "\": ");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + field.size() + 4);
}

// `ls --json` without the file indices, which a rewrite renumbers.
std::string SettingsListing(const std::string& pack, const RunOptions& opts) {
  const RunResult r = RunKaz({"ls", "--json", pack}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out = r.out;
  const std::string field = "\"fileIndex\": ";
  for (size_t at = out.find(field); at != std::string::npos; at = out.find(field, at)) {
    const size_t end = out.find(", ", at);
    out.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
  }
  return out;
}

// Files of varied sizes (compressible and not), so that replacing them leaves holes of many sizes.
Tree Generation(uint32_t round) {
  Tree tree;
  for (uint32_t i = 0; i < 8; ++i) {
    const size_t size = (i * 3700 + round * 2900) % 23000 + 1;
    std::vector<uint8_t> content(size);
    uint32_t x = round * 977 + i * 131 + 1;
    for (size_t k = 0; k < size; ++k) {
      x = x * 1103515245u + 12345u;
      content[k] = i % 2 == 0 ? static_cast<uint8_t>('a' + (k / 64) % 26) : static_cast<uint8_t>(x >> 24);
    }
    tree["d/f" + std::to_string(i) + ".bin"] = content;
  }
  return tree;
}

TEST(Compact, AChurnedPackShrinksToAFreshPacksSizeWithEverythingKept) {
  ScratchDir dir;
  RunOptions opts;
  opts.set["KAZ_KEY"] = "compact-key";
  const std::vector<std::string> settings = {"--type", "1", "--unit", "1024", "--slice", "8K"};
  Tree source = Generation(0);
  source["top.txt"] = Bytes("kept as it is");
  source["empty/"] = {};
  source["d/"] = {};
  WriteTree(dir / "src", source);
  std::vector<std::string> args = {"pack", dir / "src", dir / "p.kaz"};
  args.insert(args.end(), settings.begin(), settings.end());
  ASSERT_EQ(RunKaz(args, opts).exitCode, 0);
  // Replace cycles: every file of d/ replaced by one of another size.
  for (uint32_t round = 1; round <= 3; ++round) {
    const Tree next = Generation(round);
    RemovePath(dir / "gen");
    WriteTree(dir / "gen", next);
    const RunResult r = RunKaz({"add", dir / "p.kaz", dir / "gen/d", "d", "--slice", "8K"}, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const auto& [rel, content] : next) source[rel] = content;
  }
  RunResult r = RunKaz({"info", "--json", dir / "p.kaz"}, opts);
  const std::string before = r.out;
  ASSERT_GT(JsonNumber(before, "freeBlocks"), 0) << before;
  ASSERT_GT(JsonNumber(before, "freeBytes"), 0) << before;
  const std::string listingBefore = SettingsListing(dir / "p.kaz", opts);

  const RunResult compacted = RunKaz({"compact", dir / "p.kaz"}, opts);
  ASSERT_EQ(compacted.exitCode, 0) << compacted.err;
  const long long sizeBefore = JsonNumber(before, "fileSize");
  const std::string after = RunKaz({"info", "--json", dir / "p.kaz"}, opts).out;
  const long long sizeAfter = JsonNumber(after, "fileSize");
  EXPECT_NE(compacted.out.find(std::to_string(sizeBefore - sizeAfter) + " bytes reclaimed"), std::string::npos)
      << compacted.out;
  EXPECT_LT(sizeAfter, sizeBefore);
  EXPECT_EQ(JsonNumber(after, "freeBlocks"), 0) << after;
  EXPECT_EQ(JsonNumber(after, "freeBytes"), 0) << after;
  for (const char* field : {"unitSize", "dataStart", "packType", "version"}) {
    EXPECT_EQ(JsonNumber(after, field), JsonNumber(before, field)) << field;
  }
  EXPECT_NE(after.find("\"customKey\": true"), std::string::npos) << after;
  EXPECT_EQ(SettingsListing(dir / "p.kaz", opts), listingBefore) << "every file keeps its filter and slice size";

  r = RunKaz({"verify", dir / "p.kaz"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"verify", dir / "p.kaz"});
  EXPECT_NE(r.err.find("code 2 WrongKey"), std::string::npos) << "the key is kept: " << r.err;
  r = RunKaz({"extract", dir / "p.kaz", dir / "out"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTree(dir / "out"), source);

  // As small as the same content packed afresh with the same settings (within 1%).
  args = {"pack", dir / "out", dir / "fresh.kaz"};
  args.insert(args.end(), settings.begin(), settings.end());
  ASSERT_EQ(RunKaz(args, opts).exitCode, 0);
  const long long fresh = static_cast<long long>(ReadFileBytes(dir / "fresh.kaz").size());
  EXPECT_LE(sizeAfter, fresh + fresh / 100);
  EXPECT_GE(sizeAfter, fresh - fresh / 100);
  EXPECT_EQ(ReadTree(dir.path()).count("p.kaz.new"), 0u);
}

TEST(Compact, OrderPutsTheRecordedFilesFirst) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a.txt", Bytes(std::string(3000, 'A'))}, {"c.txt", Bytes(std::string(9000, 'C'))}});
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "p.kaz", "--filter", "none"}).exitCode, 0);
  WriteTree(dir / "src2", {{"a.txt", Bytes(std::string(5000, 'a'))}});
  ASSERT_EQ(RunKaz({"add", dir / "p.kaz", dir / "src2/a.txt", "a.txt", "--filter", "none"}).exitCode, 0);
  ASSERT_EQ(RunKaz({"record", dir / "o.seq", dir / "p.kaz", "c.txt"}).exitCode, 0);

  // A sequence file that records another pack changes nothing.
  WriteTree(dir / "src3", {{"x", Bytes("x")}});
  ASSERT_EQ(RunKaz({"pack", dir / "src3", dir / "other.kaz"}).exitCode, 0);
  const std::vector<uint8_t> other = ReadFileBytes(dir / "other.kaz");
  RunResult r = RunKaz({"compact", dir / "other.kaz", "--order", dir / "o.seq"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("records nothing for this pack"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "other.kaz"), other);

  r = RunKaz({"compact", dir / "p.kaz", "--order", dir / "o.seq"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("recorded order"), std::string::npos) << r.out;
  const std::vector<uint8_t> bytes = ReadFileBytes(dir / "p.kaz");
  EXPECT_EQ(bytes[4096 + 16], 'C') << "c.txt lies first";
  r = RunKaz({"info", "--json", dir / "p.kaz"});
  EXPECT_EQ(JsonNumber(r.out, "freeBlocks"), 0) << r.out;
  r = RunKaz({"cat", dir / "p.kaz", "a.txt"});
  EXPECT_EQ(r.out, std::string(5000, 'a'));
}

// A compaction killed before its rewrite leaves the pack as it was and its generated order
// beside it, which the next run removes; a pack that an interrupted rewrite of an earlier
// version left as PACK.new and PACK.old is found again by the next command.
TEST(Compact, WhatAnInterruptedRunLeftIsTakenUpByTheNext) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a.txt", Bytes(std::string(3000, 'A'))}, {"b/c.txt", Bytes("c")}});
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "p.kaz"}).exitCode, 0);
  const std::vector<uint8_t> old = ReadFileBytes(dir / "p.kaz");
  RunOptions kill;
  kill.set["KAZ_TEST_KILL_AT"] = "compact-before-rewrite";
  RunResult r = RunKaz({"compact", dir / "p.kaz"}, kill);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(ReadFileBytes(dir / "p.kaz"), old);
  EXPECT_GT(ReadTree(dir.path()).size(), 4u) << "src/, its files, the pack and the leftovers";
  r = RunKaz({"compact", dir / "p.kaz"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<uint8_t> compacted = ReadFileBytes(dir / "p.kaz");

  // The state the two-rename swap could be killed in: no pack, the new one and the old one.
  WriteFileBytes(dir / "p.kaz.new", compacted);
  WriteFileBytes(dir / "p.kaz.old", old);
  RemovePath(dir / "p.kaz");
  r = RunKaz({"ls", dir / "p.kaz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "a.txt\nb/\nb/c.txt\n");
  EXPECT_EQ(ReadFileBytes(dir / "p.kaz"), compacted) << "the finished rewrite is put in place";
  EXPECT_TRUE(Exists(dir / "p.kaz.old")) << "a read-only command leaves the stale copy";
  r = RunKaz({"compact", dir / "p.kaz"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTree(dir.path()), (Tree{{"p.kaz", ReadFileBytes(dir / "p.kaz")},
                                        {"src/", {}},
                                        {"src/a.txt", Bytes(std::string(3000, 'A'))},
                                        {"src/b/", {}},
                                        {"src/b/c.txt", Bytes("c")}}));
  // An unfinished new pack alone cannot stand for the pack: the error names it and what to do.
  RemovePath(dir / "p.kaz");
  WriteFileBytes(dir / "p.kaz.new", std::vector<uint8_t>(old.begin(), old.begin() + 156));
  for (const char* command : {"ls", "compact"}) {
    r = RunKaz({command, dir / "p.kaz"});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_NE(r.err.find(dir / "p.kaz.new: an unfinished rewrite of the pack, not a complete pack"), std::string::npos)
        << r.err;
    EXPECT_TRUE(Exists(dir / "p.kaz.new"));
  }
}

}  // namespace
}  // namespace kaztest
