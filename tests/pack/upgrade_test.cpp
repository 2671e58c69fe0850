// Version-1 packs built byte by byte: their upgrade in place, and every way the upgrade refuses
// a pack before it writes anything.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "foundation/error.h"
#include "pack/default_key.h"
#include "pack/pack_test_util.h"
#include "pack/upgrade_test_util.h"
#include "pack/v1_pack_builder.h"
#include "pack/vfile_sys_base.h"

namespace kaz::v1test {
namespace {

// Builds version-1 packs from options and entries, runs the upgrade in place and checks both
// outcomes: a pack that reads back entry by entry, or a refusal that leaves the file untouched.
// The builder lays out the image and remembers its offsets, so a test can compare the upgraded
// pack with it or change chosen bytes before the file is written. The fixture holds the temporary
// pack and runs the upgrade, while a recording callback shows how far it came. Patches have to
// follow Build, as they work on the bytes it returns.
struct FormatCase {
  const char* name;
  // 0 is zlib and 1 is LZMA; the other values used here, 5, 7 and 9, all mean stored data.
  uint8_t compression;
  // 0 is plain, 1 scrambled, 2 and 3 AES. The key matters from 2 upwards.
  uint8_t protection;
  uint8_t seed;
  bool wideScramble;
  bool wideNames;
  // ExpectUpgraded compares the whole number: 2 becomes pack type 2 and any other value type 1, so
  // 0x10002 gives 1 although its low half is 2.
  uint32_t packKind;
  std::string key;
};

// Runs the same tree of entries through combinations of compression, protection, scrambling and
// name width. The bytes from before the upgrade are kept, because ExpectUpgraded also checks that
// nothing but block headers changed in the data area.
TEST_F(UpgradeTest, EveryEntryFormUpgradesAndReadsBack) {
  const FormatCase cases[] = {
      {"plain, zlib, ANSI names", 0, 0, 0, false, false, 1, ""},
      {"plain, LZMA, wide names, kind 2", 1, 0, 0, false, true, 2, ""},
      {"plain, stored", 9, 0, 0, false, false, 0x10002, ""},
      {"scrambled narrow seed 0, stored", 7, 1, 0, false, false, 1, ""},
      {"scrambled narrow seed 4, zlib, wide names", 0, 1, 4, false, true, 1, ""},
      {"scrambled wide seed 2, LZMA", 1, 1, 2, true, false, 2, ""},
      {"scrambled wide seed 3, zlib, wide names", 0, 1, 3, true, true, 1, ""},
      {"AES, zlib", 0, 2, 0, false, false, 1, "v1-secret-key"},
      {"AES byte 3, LZMA, wide names", 1, 3, 0, false, true, 1, "a key of exactly thirty-two b..."},
      {"AES, stored", 5, 2, 0, false, false, 2, "k"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    V1Options o;
    o.compression = c.compression;
    o.protection = c.protection;
    o.seedId = c.seed;
    o.wideScramble = c.wideScramble;
    o.wideNames = c.wideNames;
    o.packKind = c.packKind;
    o.key = c.key;
    V1PackBuilder b(o);
    AddTree(b);
    const Bytes before = b.Build();
    Write(before);
    // Without AES protection the key given is ignored and the new pack gets the default key.
    const std::string given = c.protection >= 2 ? c.key : "ignored key";
    // The caller states whether names are wide, so the flag has to agree with the one the builder
    // used.
    ASSERT_TRUE(Upgrade(given, c.wideNames)) << GetLastErrorCode();
    EXPECT_FALSE(CopyLeft());
    ExpectUpgraded(b, o, before, c.protection >= 2 ? c.key : "");
  }
}

// Uses a unit size other than 512 and enough entries that several of them fall on the same
// percent.
TEST_F(UpgradeTest, LargerUnitAndManyEntries) {
  V1Options o;
  o.unitSize = 4096;
  V1PackBuilder b(o);
  const int dir = b.AddDirectory(u"many");
  for (int i = 0; i < 300; ++i) {
    // The letter is i % 26 and the two digits are i / 26 with its ones first, so all 300 names
    // differ: 39 gives fn_10 and 299 gives fn_11. Contents grow from 100 to 11163 bytes, from a
    // small part of a 4096-byte unit to more than two units.
    b.AddFile(u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"_" +
                  std::u16string(1, static_cast<char16_t>(u'0' + i / 26 % 10)) +
                  std::u16string(1, static_cast<char16_t>(u'0' + i / 260)),
              dir, Mixed(100 + i * 37, i));
  }
  b.AddFreeBlock(2);
  const Bytes before = b.Build();
  Write(before);
  RecordingProgress progress;
  ASSERT_TRUE(Upgrade("", false, &progress)) << GetLastErrorCode();
  ExpectUpgraded(b, o, before, "");
  // Progress climbs strictly from 0 to 100.
  ASSERT_GE(progress.percents.size(), 5u);
  EXPECT_EQ(0, progress.percents[0]);
  EXPECT_EQ(1, progress.percents[1]);
  // There are fewer whole percents than entries, so a strict climb also shows that a percent
  // already reported is not sent again.
  for (size_t i = 1; i < progress.percents.size(); ++i) EXPECT_LT(progress.percents[i - 1], progress.percents[i]);
  // The last three steps follow the entries and come singly, whatever the number of entries.
  EXPECT_EQ((std::vector<int32_t>{98, 99, 100}),
            std::vector<int32_t>(progress.percents.end() - 3, progress.percents.end()));
}

// Pins the exact steps for a small pack. The range from 1 to 97 is split into four steps of 24,
// one more than the three entries built here, and 98, 99 and 100 close the upgrade.
TEST_F(UpgradeTest, ThreeEntriesReportTheirProgressSteps) {
  V1PackBuilder b;
  const int d = b.AddDirectory(u"d");
  b.AddFile(u"a.txt", d, Mixed(2000, 5));
  b.AddFile(u"b.txt", -1, Text("b"));
  Write(b.Build());
  RecordingProgress progress;
  ASSERT_TRUE(Upgrade("", false, &progress));
  EXPECT_EQ(1, progress.begins);
  EXPECT_EQ((std::vector<int32_t>{0, 1, 25, 49, 73, 97, 98, 99, 100}), progress.percents);
  ASSERT_EQ(1u, progress.messages.size());
  // True in the pair marks success; a failed upgrade sends false with its own text.
  EXPECT_TRUE(progress.messages[0].first);
  EXPECT_EQ(u"Upgrade successful.", progress.messages[0].second);
}

// Makes a pack in the current format with the engine itself and expects the upgrade to turn it
// down by its version.
TEST_F(UpgradeTest, CurrentPackIsRefusedUnchanged) {
  {
    VFileSysBase engine;
    RWFilterMgr mgr;
    ASSERT_TRUE(mgr.Init(DefaultKeyText(), DefaultKeyLength()));
    PackCreateParams params = packtest::MakeParams(512, 4096, 1, "");
    // MakeParams was given an empty key, so the default key is put in by hand, length and bytes,
    // to match the key used by the Load below.
    params.keyLength = DefaultKeyLength();
    std::memcpy(params.keyText, DefaultKeyText(), DefaultKeyLength());
    ASSERT_TRUE(engine.Create(pack_, params));
    ASSERT_TRUE(engine.Load(&mgr, pack_, DefaultKeyText(), DefaultKeyLength(), false, nullptr));
    ASSERT_TRUE(engine.CreateFile(u"\\", true, 0, 0));
    ASSERT_TRUE(engine.CreateFile(u"\\x", false, 0, 0));
    ASSERT_TRUE(engine.WriteFile(u"\\x", "abc", 3, 3));
    // The pack has to be closed before its bytes are taken as the reference for the comparison.
    ASSERT_TRUE(engine.Unload());
  }
  const Bytes before = PackBytes();
  RecordingProgress progress;
  EXPECT_FALSE(Upgrade("", false, &progress));
  EXPECT_EQ(WrongVersion, GetLastErrorCode());
  EXPECT_EQ(before, PackBytes());
  EXPECT_FALSE(CopyLeft());
  EXPECT_EQ(0, progress.begins);
  EXPECT_TRUE(progress.percents.empty());
}

// Nothing was written at the pack's path, so the first call fails on opening. The second names a
// pack inside an archive that does not exist either, and InvalidArgument instead of OpenFailed
// shows that the form of the path is judged first.
TEST_F(UpgradeTest, MissingPackAndPackInsideArchiveAreRefused) {
  EXPECT_FALSE(Upgrade(""));
  EXPECT_EQ(OpenFailed, GetLastErrorCode());
  VFileSysBase engine;
  EXPECT_FALSE(engine.UpgradeToVer2(nullptr, dir_ / u"a.zip:old.kaz", false, nullptr, 0));
  EXPECT_EQ(InvalidArgument, GetLastErrorCode());
}

// A pack that is refused before anything is written: the file stays as it was, no copy is left
// and the progress callback never hears of it.
struct RefusalCase {
  const char* name;
  int32_t code;
  // Options for building the pack; the upgrade does not get them.
  V1Options options;
  // Adds entries before Build, for faults that the builder can lay out itself, such as bad names,
  // parents and tags.
  std::function<void(V1PackBuilder&)> build;                       // entries
  std::function<void(Bytes&, const V1PackBuilder&)> patch;        // after Build (may be empty)
  // Key handed to the upgrade, apart from the one in options, so that the two can differ.
  std::string key = "";
  // Name width claimed to the upgrade. It can also differ from options: a three-byte raw name in a
  // pack built with default options is read as wide and has an odd length.
  bool wideNames = false;
};

V1Options Wide() {
  V1Options o;
  o.wideNames = true;
  return o;
}

V1Options Protected(uint8_t protection, bool wide = false, const std::string& key = "") {
  V1Options o;
  o.protection = protection;
  o.wideScramble = wide;
  o.key = key;
  return o;
}

// Wraps AddTree for cases that need entries but not the Tree it returns.
std::function<void(V1PackBuilder&)> AddTreeOnly() {
  return [](V1PackBuilder& b) { AddTree(b); };
}
// Gives the pack exactly one entry, so patches can address it as EntryOffset(0).
void OneFile(V1PackBuilder& b) { b.AddFile(u"one.txt", -1, Text("one")); }
// Turns text into name bytes for SetRawName, which lets a case choose the length in bytes
// directly.
std::vector<uint8_t> Raw(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Each row breaks one rule and names the code expected for it. Patches of an entry use its layout:
// saved size at +0, origin size at +4, stored bytes from +8. Patches of the header use the version
// at 4, the unit size at 8, the table offset at 24 and the seed id at 68.
TEST_F(UpgradeTest, BadPacksAreRefusedBeforeAnythingIsWritten) {
  const std::vector<RefusalCase> cases = {
      {"AES entries, another key", V1HeadTag, Protected(2, false, "right key"), AddTreeOnly(), {}, "wrong key"},
      {"AES entries, no key", InvalidArgument, Protected(2, false, "right key"), AddTreeOnly(), {}, ""},
      {"parent position of no entry", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.SetParentPosition(b.AddFile(u"x", -1, Text("x")), 12345); }, {}},
      {"parent is a file", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.AddFile(u"child", b.AddFile(u"file", -1, Text("f")), Text("c")); }, {}},
      {"parents in a loop", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) {
         const int d1 = b.AddDirectory(u"d1");
         const int d2 = b.AddDirectory(u"d2", d1);
         // d2 is already under d1, so now neither of them leads up to the root, and a walk along
         // the parents would go round without end.
         b.SetParent(d1, d2);
       },
       {}},
      {"name .", V1PathFailed, V1Options(), [](V1PackBuilder& b) { b.AddDirectory(u"."); }, {}},
      {"name ..", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.AddFile(u"..", b.AddDirectory(u"d"), Text("x")); }, {}},
      {"empty name", V1PathFailed, V1Options(), [](V1PackBuilder& b) { b.SetRawName(b.AddDirectory(u"d"), {}); }, {}},
      {"slash in a name", V1PathFailed, V1Options(), [](V1PackBuilder& b) { b.AddFile(u"a/b", -1, Text("x")); }, {}},
      {"backslash in a name", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.AddFile(u"a\\b", -1, Text("x")); }, {}},
      {"NUL in a name", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.SetRawName(b.AddFile(u"x", -1, Text("x")), {'a', 0, 'b'}); }, {}},
      {"odd length of a wide name", V1PathFailed, V1Options(),
       [](V1PackBuilder& b) { b.SetRawName(b.AddFile(u"x", -1, Text("x")), {'a', 0, 'b'}); }, {}, "", true},
      // Stored as U+FFFD, the two would be one path in the upgraded pack.
      {"wide names with unpaired surrogates", V1PathFailed, Wide(),
       [](V1PackBuilder& b) {
         // Both are high surrogates with no low one after them, so they differ as stored but
         // convert to the same replacement character.
         b.AddFile(std::u16string(u"x\xD800"), -1, Text("1"));
         b.AddFile(std::u16string(u"x\xDBFF"), -1, Text("2"));
       },
       {}, "", true},
      {"one path twice, in other case", DuplicateName, V1Options(),
       [](V1PackBuilder& b) {
         // The names differ in case alone, and paths are compared without regard to it.
         b.AddFile(u"Same.txt", -1, Text("1"));
         b.AddFile(u"sAME.TXT", -1, Text("2"));
       },
       {}},
      {"plain name of 512 bytes", NameTooLong, V1Options(),
       [](V1PackBuilder& b) { b.SetRawName(b.AddFile(u"x", -1, Text("x")), Raw(std::string(512, 'n'))); }, {}},
      {"scrambled name of 512 bytes", NameTooLong, Protected(1),
       [](V1PackBuilder& b) { b.SetRawName(b.AddFile(u"x", -1, Text("x")), Raw(std::string(512, 'n'))); }, {}},
      {"AES name of 600 bytes", NameTooLong, Protected(2, false, "k"),
       [](V1PackBuilder& b) { b.SetRawName(b.AddFile(u"x", -1, Text("x")), Raw(std::string(600, 'n'))); }, {}, "k"},
      {"full path over 510 bytes", NameTooLong, V1Options(),
       [](V1PackBuilder& b) {
         // Either name is within the limit by itself; joined with two backslashes they make a path
         // of 602 bytes.
         b.AddFile(std::u16string(300, u'f'), b.AddDirectory(std::u16string(300, u'd')), Text("x"));
       },
       {}},
      {"plain head tag", V1HeadTag, V1Options(), [](V1PackBuilder& b) { b.SetTags(b.AddDirectory(u"d"), "head", "liat"); }, {}},
      {"plain tail tag", V1TailTag, V1Options(), [](V1PackBuilder& b) { b.SetTags(b.AddDirectory(u"d"), "daeh", "tail"); }, {}},
      {"scrambled head tag", V1HeadTag, Protected(1), [](V1PackBuilder& b) { b.SetTags(b.AddDirectory(u"d"), "xaeh", "liat"); }, {}},
      {"wide scrambled tail tag", V1TailTag, Protected(1, true),
       [](V1PackBuilder& b) {
         // A good entry comes first, so the tags of later entries have to be checked as well.
         OneFile(b);
         b.SetTags(b.AddDirectory(u"d"), "daeh", "liaT");
       },
       {}},
      {"AES tail tag", V1TailTag, Protected(2, false, "k"),
       [](V1PackBuilder& b) { b.SetTags(b.AddDirectory(u"d"), "daeh", "xxxx"); }, {}, "k"},
      {"saved size 0", V1EntrySizeZero, Protected(1), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) { Set32(&bytes, b.EntryOffset(0), 0); }},
      {"origin size 0", V1EntrySizeZero, Protected(2, false, "k"), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) { Set32(&bytes, b.EntryOffset(0) + 4, 0); }, "k"},
      {"saved size beyond the largest entry", NameTooLong, Protected(1), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) { Set32(&bytes, b.EntryOffset(0), 0x7FFFFFF0u); }},
      {"AES stored form of a wrong length", EmptyInput, Protected(2, false, "k"), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) {
         // One byte less than the builder wrote, so the length no longer fits the encrypted form.
         Set32(&bytes, b.EntryOffset(0), Get32(bytes, b.EntryOffset(0)) - 1);
       },
       "k"},
      {"seed id 5", SeedFailed, Protected(1), OneFile, [](Bytes& bytes, const V1PackBuilder&) { bytes[68] = 5; }},
      {"symbol outside the alphabet", ScrambleDecodeFailed, Protected(1), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) { bytes[b.EntryOffset(0) + 8 + 3] = 0x01; }},
      {"more entries counted than stored", ReadFailed, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder& b) { Set32(&bytes, b.FdtOffset(), 0x7FFFFFFF); }},
      {"stored size beyond the data area", BadFdtEntrySize, V1Options(),
       [](V1PackBuilder& b) { b.SetStoredSize(b.AddFile(u"x", -1, Text("x")), 0x100000); }, {}},
      {"magic", BadMagic, V1Options(), OneFile, [](Bytes& bytes, const V1PackBuilder&) { bytes[0] = 'K'; }},
      {"version field not 0", WrongVersion, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder&) { Set32(&bytes, 4, 1); }},
      {"shorter than a header", ReadFailed, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder&) { bytes.resize(100); }},
      {"unit size too small to load", BadMagic, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder&) { Set32(&bytes, 8, 256); }},
      {"FDT offset inside the header", BadMagic, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder&) { Set32(&bytes, 24, 100); }},
      {"FDT offset beyond the end", ReadFailed, V1Options(), OneFile,
       [](Bytes& bytes, const V1PackBuilder&) { Set32(&bytes, 24, static_cast<uint32_t>(bytes.size() + 10)); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    V1PackBuilder b(c.options);
    c.build(b);
    Bytes bytes = b.Build();
    // Calling an empty std::function throws, and the rows with {} have no patch.
    if (c.patch) c.patch(bytes, b);
    Write(bytes);
    RecordingProgress progress;
    // Clears the code left by the case before, which could otherwise match the one expected here.
    SetLastErrorCode(Success);
    EXPECT_FALSE(Upgrade(c.key, c.wideNames, &progress));
    EXPECT_EQ(c.code, GetLastErrorCode());
    // The reference is the patched image, so the refused pack must keep its damage unchanged.
    EXPECT_EQ(bytes, PackBytes());
    EXPECT_FALSE(CopyLeft());
    // No begin, percent or message: the refusal came before the upgrade announced itself.
    EXPECT_EQ(0, progress.begins);
    EXPECT_TRUE(progress.percents.empty());
    EXPECT_TRUE(progress.messages.empty());
  }
}

}  // namespace
}  // namespace kaz::v1test
