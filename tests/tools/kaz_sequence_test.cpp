// Recording an access order, reordering packs by it, and upgrading version-1 packs.
#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace kaztest {
namespace {

// Overwrites four bytes in place, lowest byte first, so 512 becomes 00 02 00 00. The vector is not
// grown: it must already reach at + 4.
void PutLe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Folds the eight bytes in from the last to the first, so the byte at `at` ends up lowest.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Skips the 9 characters of the searched key and opening quote, then takes the 36 of a UUID in
// text form. Gives an empty string when the output has no such key, so two failed lookups compare
// equal and an EXPECT_NE on them fails.
std::string UuidOf(const std::string& pack) {
  const RunResult r = RunKaz({"info", "--json", pack});
  const size_t at = r.out.find("\"uuid\": \"");
  return at == std::string::npos ? std::string() : r.out.substr(at + 9, 36);
}

// Gives each test a freshly packed tree in its own directory. `source_` stays as the expected
// result of an extraction.
class Sequence : public ::testing::Test {
 protected:
  // "b/" has its own entry because ReadTree reports directories too; without it an extracted tree
  // would not equal `source_`.
  void SetUp() override {
    // Unfiltered files of different sizes, so that their bytes can be found in the pack file.
    source_ = {{"a.txt", Bytes(std::string(3000, 'A'))},
               {"b/", {}},
               {"b/b1.txt", Bytes(std::string(5000, 'B'))},
               {"b/b2.txt", Bytes(std::string(700, 'C'))},
               {"c.txt", Bytes(std::string(9000, 'D'))}};
    WriteTree(dir_ / "src", source_);
    // The unit of 512 is relied on again in the reorder test, which steps from one data block to
    // the next with it.
    const RunResult r = RunKaz({"pack", dir_ / "src", pack(), "--filter", "none", "--unit", "512"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string pack() const { return dir_ / "p.kaz"; }
  std::string seq() const { return dir_ / "order.seq"; }

  ScratchDir dir_;
  Tree source_;
};

TEST_F(Sequence, RecordWritesTheOpenedFilesInOrder) {
  // Naming the directory "b" stands for the two files below it, so the openings are c.txt,
  // b/b1.txt, b/b2.txt, a.txt and c.txt again: five, of which four are distinct.
  RunResult r = RunKaz({"record", seq(), pack(), "c.txt", "b", "a.txt", "c.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("recorded 5 file openings"), std::string::npos) << r.out;
  const std::vector<uint8_t> bytes = ReadFileBytes(seq());
  // "DATA", one group: the pack's identity, 4 files (c.txt twice counts once).
  ASSERT_EQ(bytes.size(), 4u + 20u + 4u * 4u);
  EXPECT_EQ(std::memcmp(bytes.data(), "DATA", 4), 0);
  // The count follows the 4-byte tag and the 16-byte identity. It takes four bytes itself, so the
  // indices start at 24.
  EXPECT_EQ(bytes[20], 4);
  // The indices follow the opening order: c.txt, b/b1.txt, b/b2.txt, a.txt.
  r = RunKaz({"ls", "--json", pack()});
  // Looks for the path first and then for the next file index after it, so it depends on that
  // order within a JSON entry. It reads `r` by reference and must run before `r` is assigned
  // again. The 13 is the length of the searched key with its colon and space.
  auto indexOf = [&](const std::string& path) {
    const size_t at = r.out.find("\"path\": \"" + path + "\"");
    const size_t idx = r.out.find("\"fileIndex\": ", at);
    return static_cast<uint32_t>(std::stoul(r.out.substr(idx + 13)));
  };
  const uint32_t expected[] = {indexOf("c.txt"), indexOf("b/b1.txt"), indexOf("b/b2.txt"), indexOf("a.txt")};
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = 24 + 4 * i;
    // Compares the low two of the four index bytes, enough for a pack of this size. The second
    // index, for example, is at 24 + 4 = 28.
    EXPECT_EQ(bytes[at] | (bytes[at + 1] << 8), expected[i]) << i;
  }
  // The paths can come from a file, one per line.
  WriteFileBytes(dir_ / "list.txt", Bytes("a.txt\r\n\nb/b2.txt\n"));
  // The list mixes a CRLF line, an empty line and an LF line. Eight bytes of indices mean two
  // files: the carriage return is not part of the name and the empty line counts for nothing.
  r = RunKaz({"record", dir_ / "two.seq", pack(), "--from", dir_ / "list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ / "two.seq").size(), 4u + 20u + 8u);
}

// The first path is valid on purpose: one bad path after it must still keep the sequence file from
// appearing.
TEST_F(Sequence, RecordFailsOnAMissingPathAndWritesNothing) {
  const RunResult r = RunKaz({"record", seq(), pack(), "a.txt", "nope.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(pack() + ": nope.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code 42 NotFound"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(seq()));
}

TEST_F(Sequence, ReorderPutsRecordedFilesFirst) {
  // Records the two files that come last by name, in reverse, so the order checked below cannot be
  // the one the pack started with.
  ASSERT_EQ(RunKaz({"record", seq(), pack(), "c.txt", "b/b2.txt"}).exitCode, 0);
  const std::string before = UuidOf(pack());
  RunResult r = RunKaz({"reorder", seq(), pack()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("1 of 1 packs"), std::string::npos) << r.out;
  EXPECT_NE(UuidOf(pack()), before);
  r = RunKaz({"verify", pack()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"extract", pack(), dir_ / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadTree(dir_ / "out"), source_);
  // The first data block holds c.txt, the next b/b2.txt.
  const std::vector<uint8_t> bytes = ReadFileBytes(pack());
  // Offset 16 of the pack header holds the position of the first data block. A block starts with
  // its tag, has its length in units at 4 and its content at 16.
  const uint64_t dataStart = Le64(bytes, 16);
  EXPECT_EQ(std::memcmp(bytes.data() + dataStart, "data", 4), 0);
  EXPECT_EQ(bytes[dataStart + 16], 'D');
  const uint32_t units = bytes[dataStart + 4] | (bytes[dataStart + 5] << 8);
  // The length in units leads to the next block. The 16 leading bytes and the 9000 of c.txt take
  // 9016, so at least 18 units, or 9216 bytes, lie between the two.
  const uint64_t second = dataStart + 512ull * units;
  EXPECT_EQ(std::memcmp(bytes.data() + second, "data", 4), 0);
  EXPECT_EQ(bytes[second + 16], 'C');
  EXPECT_FALSE(Exists(pack() + ".new"));
}

TEST_F(Sequence, ReorderReportsEachPackOnItsOwn) {
  WriteTree(dir_ / "src2", {{"x.txt", Bytes("x")}});
  ASSERT_EQ(RunKaz({"pack", dir_ / "src2", dir_ / "other.kaz"}).exitCode, 0);
  ASSERT_EQ(RunKaz({"record", seq(), pack(), "a.txt"}).exitCode, 0);
  const std::vector<uint8_t> otherBefore = ReadFileBytes(dir_ / "other.kaz");
  // The one pack that can be reordered stands between two that fail, which shows that a failure
  // neither stops the later packs nor undoes the earlier work, while the exit status still becomes
  // 1.
  RunResult r = RunKaz({"reorder", seq(), dir_ / "other.kaz", pack(), dir_ / "missing.kaz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("1 of 3 packs"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(dir_ / "other.kaz" + ": the sequence file records nothing for this pack"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(dir_ / "missing.kaz" + ": "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(dir_ / "other.kaz"), otherBefore);

  // A file that is not a sequence file: the library's code is shown and the pack is untouched.
  WriteFileBytes(dir_ / "bad.seq", Bytes("DATA0123456789abcdefghi"));
  // The bad file has the right tag but 23 bytes, one fewer than tag, identity and count need. The
  // pack is read again here because the reorder above has rewritten it.
  const std::vector<uint8_t> packBefore = ReadFileBytes(pack());
  r = RunKaz({"reorder", dir_ / "bad.seq", pack()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(pack() + ": cannot reorder the pack (code "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(pack()), packBefore);
}

// A version-1 pack built byte by byte: unit 512, no compression, plain descriptor entries; a
// directory "docs" holding "a.txt".
std::vector<uint8_t> VersionOnePack(const std::string& content) {
  // 156 header bytes, then one unit of 512 for the block; the entry table is appended behind them
  // at 668. Content goes in at 172 without a size check, so it may be at most 496 bytes.
  std::vector<uint8_t> b(156 + 512, 0);
  std::memcpy(b.data(), "kaz ", 4);
  PutLe32(&b, 8, 512);   // unit size
  PutLe32(&b, 12, 1);    // pack kind
  PutLe32(&b, 24, 156 + 512);  // FDT offset
  b[66] = 2;             // no compression
  b[67] = 0;             // plain entries
  std::memcpy(b.data() + 156, "daeh", 4);  // the file's one block
  PutLe32(&b, 160, 1);
  std::memcpy(b.data() + 172, content.data(), content.size());
  // Appends one table entry. The name sits in the middle and shifts all that follows: for "a.txt"
  // (5 bytes) the size is at 13, the flags at 21, the closing tag at 61, and the entry is 65 bytes
  // long. The size is stored twice, equal because nothing is compressed.
  auto entry = [&](const std::string& name, uint32_t size, uint32_t flags, uint32_t first, uint32_t parent) {
    std::vector<uint8_t> e(60 + name.size(), 0);
    std::memcpy(e.data(), "daeh", 4);
    PutLe32(&e, 4, static_cast<uint32_t>(name.size()));
    std::memcpy(e.data() + 8, name.data(), name.size());
    const size_t n = name.size();
    PutLe32(&e, 8 + n, size);
    PutLe32(&e, 12 + n, size);
    PutLe32(&e, 16 + n, flags);
    PutLe32(&e, 20 + n, first);
    PutLe32(&e, 24 + n, parent);
    std::memcpy(e.data() + 56 + n, "liat", 4);
    b.insert(b.end(), e.begin(), e.end());
  };
  // The count must be added before the first entry, since entries go to the end of the vector.
  b.resize(b.size() + 4, 0);
  PutLe32(&b, 156 + 512, 2);  // entry count
  // Entries name their parent by its position in the file. This is 672, right only while "docs" is
  // the first entry appended.
  const uint32_t docsPosition = 156 + 512 + 4;
  entry("docs", 0, 0x2, 0, 0);
  // 156 is the position of the file's block, also counted from the start of the pack.
  entry("a.txt", static_cast<uint32_t>(content.size()), 0, 156, docsPosition);
  return b;
}

TEST(Upgrade, ConvertsAVersionOnePack) {
  ScratchDir dir;
  const std::string content = "made by the first format\n";
  const std::vector<uint8_t> original = VersionOnePack(content);
  WriteFileBytes(dir / "old.kaz", original);
  // Before the upgrade `info` can describe the pack, but `ls` refuses it.
  RunResult r = RunKaz({"info", dir / "old.kaz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("version:       0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a version-1 pack"), std::string::npos) << r.out;
  EXPECT_EQ(RunKaz({"ls", dir / "old.kaz"}).exitCode, 1);

  RunOptions terminal;
  terminal.stderrTerminal = true;
  r = RunKaz({"upgrade", dir / "old.kaz", "--keep-backup"}, terminal);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Elsewhere standard error stays a pipe, so no progress is demanded there.
  if (kTerminalAvailable) {
    EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileBytes(dir / "old.kaz.v1.bak"), original);
  r = RunKaz({"cat", dir / "old.kaz", "docs/a.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, content);
  r = RunKaz({"ls", dir / "old.kaz"});
  EXPECT_EQ(r.out, "docs/\ndocs/a.txt\n");
  r = RunKaz({"verify", dir / "old.kaz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"info", dir / "old.kaz"});
  EXPECT_NE(r.out.find("version:       2"), std::string::npos) << r.out;

  // Without --keep-backup nothing stays beside the pack.
  WriteFileBytes(dir / "again.kaz", original);
  r = RunKaz({"upgrade", dir / "again.kaz"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The total also catches a leftover under some other name.
  EXPECT_EQ(ReadTree(dir.path()).count("again.kaz.v1.bak"), 0u);
  EXPECT_EQ(ReadTree(dir.path()).size(), 3u) << "old.kaz, its kept copy and again.kaz only";
}

// What an earlier upgrade left beside the pack: a part of a copy of the version-1 pack is
// removed and the upgrade goes on; a file that may be needed is kept and named.
TEST(Upgrade, LeftoverBesideThePackIsRemovedOrNamed) {
  ScratchDir dir;
  const std::vector<uint8_t> original = VersionOnePack("made by the first format\n");
  WriteFileBytes(dir / "old.kaz", original);
  // The leftover ends in ".v1bak", the kept backup in ".v1.bak"; the two are easily confused.
  // These 100 bytes are a true beginning of the pack, unlike the notes used further down.
  WriteFileBytes(dir / "old.kaz.v1bak", std::vector<uint8_t>(original.begin(), original.begin() + 100));
  RunResult r = RunKaz({"upgrade", dir / "old.kaz"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Exists(dir / "old.kaz.v1bak"));

  WriteFileBytes(dir / "other.kaz", original);
  WriteFileBytes(dir / "other.kaz.v1bak", Bytes("someone's notes"));
  r = RunKaz({"upgrade", dir / "other.kaz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot upgrade the pack (code 23 AlreadyExists)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(dir / "other.kaz.v1bak" + ": left by an earlier or interrupted upgrade"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "other.kaz"), original);
  EXPECT_EQ(ReadFileBytes(dir / "other.kaz.v1bak"), Bytes("someone's notes"));
}

TEST(Upgrade, AFailedUpgradeLeavesThePackAsItWas) {
  ScratchDir dir;
  WriteTree(dir / "src", {{"a.txt", Bytes("a")}});
  ASSERT_EQ(RunKaz({"pack", dir / "src", dir / "new.kaz"}).exitCode, 0);
  const std::vector<uint8_t> before = ReadFileBytes(dir / "new.kaz");
  // The pack is already in the current format, so the upgrade has to be refused.
  const RunResult r = RunKaz({"upgrade", dir / "new.kaz", "--wide-names"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(dir / "new.kaz" + ": cannot upgrade the pack (code 34 WrongVersion)"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFileBytes(dir / "new.kaz"), before);
  EXPECT_FALSE(Exists(dir / "new.kaz.v1.bak"));
  EXPECT_EQ(RunKaz({"upgrade", dir / "missing.kaz"}).exitCode, 1);
  // A shortened option is a usage error with status 2, not a failed operation with status 1.
  EXPECT_EQ(RunKaz({"upgrade", dir / "new.kaz", "--wide"}).exitCode, 2);
}

}  // namespace
}  // namespace kaztest
