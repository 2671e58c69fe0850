// SequenceKAZ: packs rewritten so that the recorded files come first, checked by the block
// offsets of the rewritten pack, by reading every file back, and by what failures leave behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "api/sequence_test_util.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "fs/id_allocator.h"
#include "fs/vfile_sys.h"
#include "kaz.h"
#include "pack/pack_format.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace seqtest;

// Rewrites packs with SequenceKAZ and checks where the data ends up. The fixture builds a pack
// from kFiles; Record then opens chosen files through the root and writes their order to a
// sequence file, while other tests write such a file byte by byte. SequenceKAZ takes that file and
// a list of pack specs. Afterwards Placements reads block offsets from the pack's own descriptors
// and ExpectContentIntact reads the files back through a mount. Failure tests compare the pack's
// bytes with a copy taken before the call. The pack must be unmounted before it is rewritten.
const std::string kKey = "sequence-key-0123";

struct PackFile {
  const char16_t* path;
  int32_t filter;  // -1 stored, 0 pack type (zlib here), 1 zlib, 2 LZMA, 3 AES
  // Size of one slice in bytes; 0 stores the file unsliced.
  uint32_t slice;
  uint32_t size;
};

// Created in this order, so file indices follow it; directories come with their first file.
const PackFile kFiles[] = {
    {u"\\readme.txt", -1, 0, 3000},      {u"\\empty.bin", -1, 0, 0},
    {u"\\art\\tex1.bin", 1, 0, 40000},   {u"\\art\\tex2.bin", 0, 0, 25000},
    {u"\\audio\\music.bin", 3, 0, 30000}, {u"\\art\\deep\\mesh.bin", 2, 0, 9000},
    {u"\\z.bin", -1, 0, 777},            {u"\\audio\\sliced.bin", 1, 8192, 50000},
};
// What the session opens, in this order (indices not ascending).
const char16_t* const kRecorded[] = {u"\\audio\\sliced.bin", u"\\readme.txt", u"\\art\\deep\\mesh.bin"};
// The other files with data, in depth-first path order.
const char16_t* const kOthers[] = {u"\\art\\tex1.bin", u"\\art\\tex2.bin", u"\\audio\\music.bin", u"\\z.bin"};

// The placement checks use literals that belong to these numbers, units of 1024 and a first block
// at 8192, so a change here has to be made there too.
const PackGeometry kGeometry = {1024, 8192, 1, kKey};

// Fills one spec for SequenceKAZ. The path with its terminator and the key must both fit the fixed
// fields of the struct, because they are copied without a check.
SequencePackSpec SpecFor(const std::u16string& path, const std::string& key) {
  SequencePackSpec packSpec;
  // Clears the fields first, so the bytes behind the path and the key are zero.
  std::memset(&packSpec, 0, sizeof(packSpec));
  std::memcpy(packSpec.packPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  // The key is copied without a terminator; its extent is given by keyLength alone.
  std::memcpy(packSpec.keyText, key.data(), key.size());
  packSpec.keyLength = static_cast<uint32_t>(key.size());
  return packSpec;
}

// Where a file's data lies in a pack, read from its descriptors.
struct Placement {
  // A byte offset in the pack file, not a unit number. It stays 0 for a file without data.
  uint64_t firstBlock = 0;
  // Bytes taken up in the pack, which for compressed files differs from the file's own size.
  // Rounded up to units, it gives the start of the next file.
  uint32_t storedSize = 0;
};

// Each test gets a fresh directory, a root of its own and a newly built data.kaz, so a test may
// rewrite or damage the pack freely.
class SequenceKazTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
    pack_ = dir_ / u"data.kaz";
    BuildPack(pack_, kGeometry);
  }
  void TearDown() override {
    // SetUp can stop at a failed assertion before Init has run, and then there is nothing to shut
    // down.
    if (root_.IsInitialized()) root_.Uninit();
  }

  // Adds the files in table order, so their indices follow kFiles. A failed ASSERT leaves this
  // method but not the calling test, which goes on with whatever pack exists.
  void BuildPack(const std::u16string& path, const PackGeometry& geometry) {
    const uint32_t id = CreatePack(root_, path, u"\\build", geometry);
    ASSERT_NE(id, 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      ASSERT_TRUE(AddFile(root_, id, kFiles[i].path, ContentOf(i), kFiles[i].filter, kFiles[i].slice)) << i;
    }
    // No file leads to this directory, so a rewrite that carried over just the parents of files
    // would lose it.
    ASSERT_TRUE(root_.CreateFile(id, W(u"\\emptydir"), true, 0, 0));
    ASSERT_TRUE(root_.Unmount(id));
  }
  // The seed is the row index plus 40, which gives each row its own content and lets a check
  // recompute it without keeping the bytes.
  static std::vector<uint8_t> ContentOf(size_t i) { return Content(kFiles[i].size, static_cast<uint32_t>(i) + 40); }

  // Opens `files` of the pack through the root in that order and writes the sequence file.
  void Record(const std::u16string& pack, const std::string& key, const std::vector<std::u16string>& files,
              const std::u16string& sequenceFile) {
    const uint32_t id = root_.Mount(W(pack), KAZ_TEXT("\\rec"), reinterpret_cast<const uint8_t*>(key.data()),
                                    static_cast<uint32_t>(key.size()), true);
    ASSERT_NE(id, 0u);
    // The order of these opens is the order that the sequence file records.
    for (const auto& f : files) ASSERT_TRUE(Touch(root_, u"\\rec" + f));
    ASSERT_TRUE(root_.OutputSequenceFile(W(sequenceFile)));
    ASSERT_TRUE(root_.Unmount(id));
  }
  std::vector<std::u16string> RecordedList() const { return {std::begin(kRecorded), std::end(kRecorded)}; }

  // Finds the index under which sequence files refer to a path. It mounts with kKey, so it serves
  // packs built with that key, and it unmounts again so that the pack can be rewritten.
  uint32_t IndexIn(const std::u16string& pack, const std::u16string& file) {
    const uint32_t id = root_.Mount(W(pack), KAZ_TEXT("\\idx"), reinterpret_cast<const uint8_t*>(kKey.data()),
                                    static_cast<uint32_t>(kKey.size()), true);
    EXPECT_NE(id, 0u);
    const uint32_t index = FileIndexOf(root_, u"\\idx" + file);
    EXPECT_TRUE(root_.Unmount(id));
    return index;
  }

  // The placement of every path of the pack, read by loading it with its own engine.
  std::map<std::u16string, Placement> Placements(const std::u16string& pack) {
    std::map<std::u16string, Placement> out;
    IdAllocator ids, handles;
    // A separate file system with its own id allocators, so loading the pack here leaves the ids
    // and mounts of root_ alone.
    VFileSys fs(&ids, &handles, nullptr, nullptr);
    EXPECT_NE(fs.Load(pack, reinterpret_cast<const uint8_t*>(kKey.data()), static_cast<uint32_t>(kKey.size()),
                      true, nullptr),
              0u);
    for (const PackFile& f : kFiles) {
      const FileEntry* e = fs.EngineForTesting().FindEntry(f.path);
      EXPECT_NE(e, nullptr);
      // A path that is not found has already failed the test and is left out of the map, so a
      // later at() on it throws.
      if (e != nullptr) out[f.path] = Placement{e->firstBlock, e->storedSize};
    }
    fs.Unload();
    return out;
  }

  PackInfo InfoOf(const std::u16string& pack) {
    PackInfo info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_TRUE(root_.GetKAZInfo(W(pack), &info));
    return info;
  }

  // Every file and directory of the pack reads back as it was built.
  void ExpectContentIntact(const std::u16string& pack) {
    const uint32_t id = root_.Mount(W(pack), KAZ_TEXT("\\check"), reinterpret_cast<const uint8_t*>(kKey.data()),
                                    static_cast<uint32_t>(kKey.size()), true);
    ASSERT_NE(id, 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      bool ok = false;
      EXPECT_EQ(ReadAll(root_, std::u16string(u"\\check") + kFiles[i].path, &ok), ContentOf(i)) << i;
      EXPECT_TRUE(ok) << i;
      FileInfo info;
      ASSERT_TRUE(root_.GetFileInfo(W(std::u16string(u"\\check") + kFiles[i].path), &info));
      // Translates the requested filter into the reported one: -1 for stored reads as 0, and 0 for
      // the pack's type reads as 1, zlib. tex2.bin, for example, was added with 0 and must report
      // 1.
      EXPECT_EQ(info.filterType, kFiles[i].filter < 0 ? 0 : kFiles[i].filter == 0 ? 1 : kFiles[i].filter) << i;
      EXPECT_EQ(info.sliceSize, kFiles[i].slice) << i;
    }
    FileInfo info;
    ASSERT_TRUE(root_.GetFileInfo(W(u"\\check\\emptydir"), &info));
    // Tests the directory bit alone, so other attribute bits may be set.
    EXPECT_NE(info.attributes & 0x10u, 0u);
    EXPECT_TRUE(root_.Unmount(id));
  }

  bool Exists(const std::u16string& path) { return std::filesystem::exists(std::filesystem::path(ToNative(path))); }
  // Turns backslashes into slashes and cuts each character to one byte, so it is fit for ASCII
  // paths alone.
  static std::string ToNative(const std::u16string& p) {
    std::string s;
    for (char16_t c : p) s.push_back(c == u'\\' ? '/' : static_cast<char>(c));
    return s;
  }

  support::TempDir dir_;
  // Declared after dir_, so it is destroyed before the directory its packs lie in.
  KAZHelper root_;
  std::u16string pack_;
};

TEST_F(SequenceKazTest, RecordedFilesBecomeTheFirstBlocksInRecordedOrder) {
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  // The summary and the old placement must be read now, because the rewrite replaces the file
  // under the same name.
  const PackInfo before = InfoOf(pack_);
  const auto oldPlacement = Placements(pack_);
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  ASSERT_TRUE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));

  // The rewrite works with .new and .old files beside the pack, and a successful run leaves
  // neither.
  EXPECT_FALSE(Exists(pack_ + u".new"));
  EXPECT_FALSE(Exists(pack_ + u".old"));
  const PackInfo after = InfoOf(pack_);
  EXPECT_EQ(after.unitSize, before.unitSize);
  EXPECT_EQ(after.dataStartLow, 8192u);
  EXPECT_EQ(after.dataStartHigh, before.dataStartHigh);
  EXPECT_EQ(after.packType, before.packType);
  EXPECT_EQ(after.customKey, 1);
  // Sequence files name a pack by its uuid, so the new identity keeps a recording of the old
  // layout from being matched to the new one.
  EXPECT_NE(std::memcmp(after.uuid, before.uuid, 16), 0) << "a rewritten pack has a new identity";
  // With no free bytes left, the files must lie back to back without gaps.
  EXPECT_EQ(after.freeBytes, 0u);

  // Recorded files first, in recorded order, then the others in path order, each in one block
  // right behind the previous one.
  const auto placement = Placements(pack_);
  std::vector<std::u16string> order(std::begin(kRecorded), std::end(kRecorded));
  order.insert(order.end(), std::begin(kOthers), std::end(kOthers));
  uint64_t expectedAt = 8192;
  for (const auto& path : order) {
    const Placement& p = placement.at(path);
    EXPECT_EQ(p.firstBlock, expectedAt) << std::string(path.begin(), path.end());
    // Continues from the position actually found, so one misplaced file is reported once and does
    // not make the files behind it fail too.
    expectedAt = p.firstBlock + UnitsForBytes(p.storedSize, 1024) * 1024;
  }
  // An empty file owns no block, which is why it is missing from the order checked above.
  EXPECT_EQ(placement.at(u"\\empty.bin").firstBlock, 0u);
  // The old pack was laid out in creation order, so the check above says something.
  EXPECT_NE(oldPlacement.at(u"\\audio\\sliced.bin").firstBlock, 8192u);

  ExpectContentIntact(pack_);
}

TEST_F(SequenceKazTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  // SequenceKAZ is a free function and knows nothing of the root's work directory, so relative
  // paths go by the current directory of the process. It is changed after recording and restored
  // at the end of the scope.
  ScopedCurrentDirectory cwd(dir_.native());
  const SequencePackSpec packSpec = SpecFor(u"data.kaz", kKey);
  ASSERT_TRUE(SequenceKAZ(W(u"seq.bin"), &packSpec, 1));
  EXPECT_EQ(Placements(pack_).at(u"\\audio\\sliced.bin").firstBlock, 8192u);
}

TEST_F(SequenceKazTest, InvalidArgumentsFailWithCode1) {
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  const std::u16string seq = dir_ / u"seq.bin";
  struct Case {
    const KAZ_WCHAR* file;
    const SequencePackSpec* packs;
    uint32_t count;
  };
  // Each row breaks one argument and keeps the others valid: no sequence file, no spec list, a
  // count of zero.
  const Case cases[] = {{nullptr, &packSpec, 1}, {W(seq), nullptr, 1}, {W(seq), &packSpec, 0}};
  const auto original = support::ReadWholeFile(pack_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Created anew in each round, so the demand for exactly one line applies to this call alone.
    test::LogCapture log;
    EXPECT_FALSE(SequenceKAZ(cases[i].file, cases[i].packs, cases[i].count)) << i;
    EXPECT_EQ(GetLastErrorCode(), 1) << i;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << i;
    EXPECT_NE(lines[0].find(u"SequenceKAZ() 无效参数"), std::u16string::npos) << i;
  }
  EXPECT_EQ(support::ReadWholeFile(pack_), original);
}

TEST_F(SequenceKazTest, BadSequenceFilesTouchNoPack) {
  const PackUuid uuid = UuidOf(root_, pack_);
  // Starts with the valid tag, so this file passes the tag check and fails later, when its groups
  // are parsed.
  std::vector<uint8_t> cut = {'D', 'A', 'T', 'A'};
  cut.resize(23);  // a group header needs 20 bytes, 19 remain
  // The group announces two indices, but the last byte is cut off, so it claims more data than the
  // file holds.
  std::vector<uint8_t> overlong = SequenceBytes({{uuid, {1, 2}}});
  overlong.resize(overlong.size() - 1);
  struct Case {
    const char* name;
    bool write;
    std::vector<uint8_t> bytes;
    const char16_t* message;
    int32_t code;  // -1: not checked
  };
  // The rows follow the order in which the reader can give up: opening, length, tag, then parsing.
  // missing.bin is never written, and short.bin is shorter than the tag itself.
  const Case cases[] = {
      {"missing.bin", false, {}, u"，打开失败", 4},
      {"empty.bin", true, {}, u"，文件长度为0", -1},
      {"tag.bin", true, {'D', 'A', 'T', 'B', 0}, u"，校验失败", -1},
      {"short.bin", true, {'D', 'A'}, u"，校验失败", -1},
      {"cut.bin", true, cut, u"，解析失败", -1},
      {"overlong.bin", true, overlong, u"，解析失败", -1},
  };
  const auto original = support::ReadWholeFile(pack_);
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.write) {
      ASSERT_TRUE(dir_.WriteFile(c.name, c.bytes));
    }
    const std::u16string path = dir_ / std::u16string(c.name, c.name + std::strlen(c.name));
    test::LogCapture log;
    EXPECT_FALSE(SequenceKAZ(W(path), &packSpec, 1));
    if (c.code >= 0) {
      EXPECT_EQ(GetLastErrorCode(), c.code);
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(u"ReadBinFile() 二进制文件：" + path + c.message), std::u16string::npos);
    EXPECT_EQ(support::ReadWholeFile(pack_), original);
  }
}

// The tag without any group is a valid file, so reading succeeds and the failure comes later, when
// no group carries the uuid of the pack.
TEST_F(SequenceKazTest, TagOnlyFileMatchesNoPack) {
  ASSERT_TRUE(dir_.WriteFile("seq.bin", {'D', 'A', 'T', 'A'}));
  const auto original = support::ReadWholeFile(pack_);
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  test::LogCapture log;
  EXPECT_FALSE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));
  bool found = false;
  for (const auto& line : log.Lines()) {
    // Looks through all captured lines, since this message need not be the first or the only one.
    found |= line.find(u"SequenceKAZ() kaz包：" + pack_ + u"，未找到对应序列化信息") != std::u16string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(support::ReadWholeFile(pack_), original);
}

TEST_F(SequenceKazTest, IndexThePackLacksLeavesItUnchanged) {
  const PackUuid uuid = UuidOf(root_, pack_);
  const uint32_t readme = IndexIn(pack_, u"\\readme.txt");
  // The first index is good and 4000 lies far beyond the few entries of this pack. One unknown
  // index is enough to refuse the whole pack; the good one is not applied alone.
  ASSERT_TRUE(dir_.WriteFile("seq.bin", SequenceBytes({{uuid, {readme, 4000}}})));
  const auto original = support::ReadWholeFile(pack_);
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  EXPECT_FALSE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));
  EXPECT_EQ(support::ReadWholeFile(pack_), original);
  EXPECT_FALSE(Exists(pack_ + u".new"));
  EXPECT_FALSE(Exists(pack_ + u".old"));
}

TEST_F(SequenceKazTest, OfTwoPacksOnlyTheMatchingOneIsRewritten) {
  const std::u16string second = dir_ / u"second.kaz";
  BuildPack(second, kGeometry);
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  // Both packs are built from the same files and key, so the uuid is what decides which one is
  // rewritten.
  const auto secondBytes = support::ReadWholeFile(second);
  const PackUuid firstUuid = UuidOf(root_, pack_);
  const SequencePackSpec specs[] = {SpecFor(pack_, kKey), SpecFor(second, kKey)};
  // The call succeeds although the second pack has no group in the file.
  EXPECT_TRUE(SequenceKAZ(W(dir_ / u"seq.bin"), specs, 2));
  EXPECT_NE(UuidOf(root_, pack_), firstUuid);
  EXPECT_EQ(Placements(pack_).at(u"\\audio\\sliced.bin").firstBlock, 8192u);
  EXPECT_EQ(support::ReadWholeFile(second), secondBytes);
}

TEST_F(SequenceKazTest, RepeatedIndicesAndDirectoriesInAGroupAreHarmless) {
  const PackUuid uuid = UuidOf(root_, pack_);
  const uint32_t z = IndexIn(pack_, u"\\z.bin"), tex1 = IndexIn(pack_, u"\\art\\tex1.bin");
  const uint32_t art = IndexIn(pack_, u"\\art");
  // One group names z.bin twice and includes a directory, and a second group for the same uuid
  // repeats tex1.bin. The first mention of each file counts: z.bin, then tex1.bin.
  ASSERT_TRUE(dir_.WriteFile("seq.bin", SequenceBytes({{uuid, {z, art, z, tex1}}, {uuid, {tex1}}})));
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  ASSERT_TRUE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));
  const auto placement = Placements(pack_);
  EXPECT_EQ(placement.at(u"\\z.bin").firstBlock, 8192u);
  // z.bin has 777 stored bytes and takes one unit of 1024, so tex1.bin starts at 8192 + 1024 =
  // 9216.
  EXPECT_EQ(placement.at(u"\\art\\tex1.bin").firstBlock, 8192u + UnitsForBytes(777, 1024) * 1024);
  EXPECT_EQ(InfoOf(pack_).freeBytes, 0u);  // nothing was written twice
  ExpectContentIntact(pack_);
}

TEST_F(SequenceKazTest, LeftoverNewFileIsDeletedFirst) {
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  // Both names are occupied by files left over from an earlier run. The rewrite has to clear them
  // itself and must not take their content for a pack.
  ASSERT_TRUE(dir_.WriteFile("data.kaz.new", {'j', 'u', 'n', 'k'}));
  ASSERT_TRUE(dir_.WriteFile("data.kaz.old", {'s', 't', 'a', 'l', 'e'}));
  const SequencePackSpec packSpec = SpecFor(pack_, kKey);
  ASSERT_TRUE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));
  EXPECT_FALSE(Exists(pack_ + u".new"));
  EXPECT_FALSE(Exists(pack_ + u".old"));
  ExpectContentIntact(pack_);
}

// Failures at each stage leave the complete old pack under its name and no new file. (A failing
// replace is in pack_rewrite_safety_test.cpp.)
TEST_F(SequenceKazTest, EveryFailureLeavesTheOldPackInPlace) {
  Record(pack_, kKey, RecordedList(), dir_ / u"seq.bin");
  const auto original = support::ReadWholeFile(pack_);
  struct Case {
    const char* name;
    std::string key;
    // Kept apart from the key, so a row can claim a length that its text does not have.
    uint32_t keyLength;
    const char* blockingDirectory;  // a directory where the rewrite needs a file
    int32_t code;
  };
  const uint32_t n = static_cast<uint32_t>(kKey.size());
  // The rows fail at different stages: opening the old pack, checking the spec, and creating the
  // new file. In the last one a directory holds the name data.kaz.new, and clearing leftovers does
  // not get rid of it.
  const Case cases[] = {
      {"wrong key", "another-key", 11, nullptr, WrongKey},
      {"key length beyond its field", kKey, 33, nullptr, InvalidArgument},
      {"new file cannot be created", kKey, n, "data.kaz.new", AlreadyExists},
  };
  // The rows share one pack and one sequence file. That works because each failure leaves the
  // pack, and with it the uuid, unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.blockingDirectory) {
      ASSERT_TRUE(std::filesystem::create_directory(dir_.native() + "/" + c.blockingDirectory));
    }
    SequencePackSpec packSpec = SpecFor(pack_, c.key);
    packSpec.keyLength = c.keyLength;
    EXPECT_FALSE(SequenceKAZ(W(dir_ / u"seq.bin"), &packSpec, 1));
    EXPECT_EQ(GetLastErrorCode(), c.code);
    EXPECT_EQ(support::ReadWholeFile(pack_), original);
    // Removed before the checks below, so that they see what the rewrite left behind and not the
    // test's own obstacle.
    if (c.blockingDirectory) std::filesystem::remove(dir_.native() + "/" + c.blockingDirectory);
    EXPECT_FALSE(Exists(pack_ + u".new"));
    EXPECT_FALSE(Exists(pack_ + u".old"));
  }
}

}  // namespace
}  // namespace kaz
