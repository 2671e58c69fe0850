// File sets and the access sequence through a real root: what is recorded, what the files hold,
// what a stored set queues, and the messages of misuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "api/sequence_test_util.h"
#include "foundation/log_capture.h"
#include "foundation/path.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace seqtest;

// The whole of a file without groups: the bare four-byte tag. Otherwise each group follows as a
// 16-byte pack uuid, a 4-byte count and that many 4-byte indices, which is where the sizes in
// these tests come from.
const std::vector<uint8_t> kTagOnly = {'D', 'A', 'T', 'A'};

// Two read-only packs, A at \a (a1..a3) and B at \b (b1), and a native directory at \native.
class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
    BuildPack(u"a.kaz", {u"\\a1", u"\\sub\\a2", u"\\a3"});
    BuildPack(u"b.kaz", {u"\\b1"});
    aId_ = root_.Mount(W(dir_ / u"a.kaz"), KAZ_TEXT("\\a"), nullptr, 0, true);
    bId_ = root_.Mount(W(dir_ / u"b.kaz"), KAZ_TEXT("\\b"), nullptr, 0, true);
    ASSERT_NE(aId_, 0u);
    ASSERT_NE(bId_, 0u);
    ASSERT_TRUE(std::filesystem::create_directory(dir_.native() + "/native"));
    ASSERT_TRUE(dir_.WriteFile("native/n1.txt", {'n'}));
    ASSERT_NE(root_.Mount(W(dir_ / u"native"), KAZ_TEXT("\\native"), nullptr, 0, true), 0u);
    uuidA_ = UuidOf(root_, dir_ / u"a.kaz");
    uuidB_ = UuidOf(root_, dir_ / u"b.kaz");
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped at a failed ASSERT, so the root may not have
    // been initialised here.
    if (root_.IsInitialized()) root_.Uninit();
  }

  // Builds the pack through a temporary mount at \build. A failed ASSERT returns from this helper
  // only and SetUp carries on, but gtest then skips the test body.
  void BuildPack(const std::u16string& name, const std::vector<std::u16string>& files) {
    const uint32_t id = CreatePack(root_, dir_ / name, u"\\build");
    ASSERT_NE(id, 0u);
    uint32_t seed = 1;
    for (const auto& f : files) {
      ASSERT_TRUE(AddFile(root_, id, f, Content(6000 + 100 * seed, seed)));
      ++seed;
    }
    ASSERT_TRUE(root_.Unmount(id));
  }

  uint32_t Index(const std::u16string& hostPath) { return FileIndexOf(root_, hostPath); }
  std::vector<Group> Parse(const std::string& file) {
    std::vector<Group> groups;
    EXPECT_TRUE(ParseSequence(dir_.ReadFile(file), &groups)) << file;
    return groups;
  }
  std::u16string Absolute(const std::u16string& hostPath) {
    return MakeAbsolutePath(hostPath, root_.WorkDirectoryForTesting());
  }
  // Asks the cache about each page that begins before the end of the file, so a partly filled last
  // page counts too. With pages of 4096 bytes, say, a 6100-byte file would need pages 0 and 1. A
  // path without file info gives false, an empty file true.
  bool FullyCached(uint32_t fsId, const std::u16string& hostPath) {
    FileInfo info;
    if (!root_.GetFileInfo(W(hostPath), &info)) return false;
    for (uint32_t p = 0; p * kCachePageSize < info.size; ++p) {
      if (!root_.CacheForTesting().IsPageCached(fsId, info.fileIndex, p)) return false;
    }
    return true;
  }

  support::TempDir dir_;
  ScopedCurrentDirectory cwd_{dir_.native()};  // file-set files are placed in the current directory
  KAZHelper root_;
  uint32_t aId_ = 0;
  uint32_t bId_ = 0;
  PackUuid uuidA_{};
  PackUuid uuidB_{};
};

TEST_F(FileSetTest, FirstUseRecordsSecondUseQueuesInRecordedOrderAndRecordsAnew) {
  ASSERT_TRUE(root_.BeginLoadFileSet(7));  // no file yet: nothing to queue
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 0u);
  // Four opens but three entries: the second open of a1 adds nothing, and a1 keeps the place of
  // its first.
  for (const char16_t* p : {u"\\a\\a3", u"\\a\\a1", u"\\a\\sub\\a2", u"\\a\\a1"}) ASSERT_TRUE(Touch(root_, p));
  ASSERT_TRUE(root_.EndLoadFileSet(7));
  const auto bytes = dir_.ReadFile("KAZ_FILE_SET_7.bin");
  EXPECT_EQ(bytes.size(), 4u + 20u + 12u);
  const std::vector<Group> expected = {{uuidA_, {Index(u"\\a\\a3"), Index(u"\\a\\a1"), Index(u"\\a\\sub\\a2")}}};
  EXPECT_EQ(Parse("KAZ_FILE_SET_7.bin"), expected);

  // Second use: the worker is held so the queue can be seen; with the pack gone afterwards each
  // queued step fails with a line, which shows the order of the queue.
  root_.PreloaderForTesting().Pause();
  ASSERT_TRUE(root_.BeginLoadFileSet(7));
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 3u);
  // The unmount has to fall between begin and resume. Earlier, BeginLoadFileSet would skip the
  // pack and queue nothing; later, the worker could already have read the files and no failure
  // lines would appear.
  ASSERT_TRUE(root_.Unmount(aId_));
  {
    test::LogCapture log;
    root_.PreloaderForTesting().Resume();
    ASSERT_TRUE(WorkerDrained(root_));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    const char16_t* order[] = {u"\\a\\a3", u"\\a\\a1", u"\\a\\sub\\a2"};
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NE(lines[k].find(u"预加载文件" + Absolute(order[k]) + u"失败"), std::u16string::npos) << k;
    }
  }
  // It records anew: only what is opened now ends up in the file.
  ASSERT_TRUE(Touch(root_, u"\\b\\b1"));
  ASSERT_TRUE(root_.EndLoadFileSet(7));
  EXPECT_EQ(Parse("KAZ_FILE_SET_7.bin"), (std::vector<Group>{{uuidB_, {Index(u"\\b\\b1")}}}));
}

TEST_F(FileSetTest, StoredSetIsReadAheadIntoTheCache) {
  ASSERT_TRUE(root_.BeginLoadFileSet(11));
  ASSERT_TRUE(Touch(root_, u"\\a\\a1"));
  ASSERT_TRUE(Touch(root_, u"\\b\\b1"));
  ASSERT_TRUE(root_.EndLoadFileSet(11));
  // A new session of the root: nothing is cached until the set is begun again.
  ASSERT_TRUE(root_.Uninit());
  ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
  aId_ = root_.Mount(W(dir_ / u"a.kaz"), KAZ_TEXT("\\a"), nullptr, 0, true);
  bId_ = root_.Mount(W(dir_ / u"b.kaz"), KAZ_TEXT("\\b"), nullptr, 0, true);
  // Without this check the expectations below could pass on pages left from the first session.
  ASSERT_FALSE(FullyCached(aId_, u"\\a\\a1"));
  ASSERT_TRUE(root_.BeginLoadFileSet(11));
  ASSERT_TRUE(WorkerDrained(root_));
  EXPECT_TRUE(FullyCached(aId_, u"\\a\\a1"));
  EXPECT_TRUE(FullyCached(bId_, u"\\b\\b1"));
  // a3 is in the same pack but not in the set, so reading ahead follows the recorded files and not
  // the whole pack.
  EXPECT_FALSE(FullyCached(aId_, u"\\a\\a3"));
}

TEST_F(FileSetTest, PacksNotMountedNowAreSkipped) {
  ASSERT_TRUE(root_.BeginLoadFileSet(8));
  for (const char16_t* p : {u"\\a\\a1", u"\\b\\b1", u"\\a\\a3"}) ASSERT_TRUE(Touch(root_, p));
  ASSERT_TRUE(root_.EndLoadFileSet(8));
  // Neighbouring opens of the same pack share a group, so the return to A after B starts a third
  // one.
  EXPECT_EQ(Parse("KAZ_FILE_SET_8.bin").size(), 3u);  // unsorted: A, B, A

  ASSERT_TRUE(root_.Unmount(bId_));
  root_.PreloaderForTesting().Pause();
  ASSERT_TRUE(root_.BeginLoadFileSet(8));
  // Three files are recorded; b1 drops out with its pack and both groups of A still count, which
  // leaves two.
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 2u);
  root_.PreloaderForTesting().Resume();
  ASSERT_TRUE(WorkerDrained(root_));
  EXPECT_TRUE(FullyCached(aId_, u"\\a\\a1"));
  EXPECT_TRUE(FullyCached(aId_, u"\\a\\a3"));
}

TEST_F(FileSetTest, SetWithoutPackOpensIsTheTagAlone) {
  ASSERT_TRUE(root_.BeginLoadFileSet(9));
  ASSERT_TRUE(Touch(root_, u"\\native\\n1.txt"));
  EXPECT_EQ(root_.OpenFile(W(u"\\a\\missing")), 0u);
  ASSERT_TRUE(root_.EndLoadFileSet(9));
  EXPECT_EQ(dir_.ReadFile("KAZ_FILE_SET_9.bin"), kTagOnly);
}

TEST_F(FileSetTest, MisuseIsRefusedWithItsMessageAndTheRecordingGoesOn) {
  struct Call {
    bool begin;
    uint32_t id;
    const char16_t* message;  // null: succeeds
  };
  // The rows form one script, each run in the state the earlier ones left. Set 3 opens in the
  // third row, so the row before it meets no open set and the rows after it meet set 3. The last
  // row shows that an invalid id is reported as such even though it also differs from the open
  // one.
  const Call calls[] = {
      {true, 0xFFFFFFFFu, u"KAZHelper::BeginLoadFileSet() 无效的参数"},
      {false, 3, u"KAZHelper::EndLoadFileSet()必须与KAZHelper::BeginLoadFileSet()成对使用"},
      {true, 3, nullptr},
      {true, 4, u"上次调用KAZHelper::BeginLoadFileSet()未结束，KAZHelper::BeginLoadFileSet()不能嵌套调用"},
      {true, 3, u"上次调用KAZHelper::BeginLoadFileSet()未结束，KAZHelper::BeginLoadFileSet()不能嵌套调用"},
      {false, 4, u"fileSetID与上次调用KAZHelper::BeginLoadFileSet()的参数不匹配"},
      {false, 0xFFFFFFFFu, u"KAZHelper::EndLoadFileSet() 无效的参数"},
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call& c = calls[i];
    test::LogCapture log;
    const bool ok = c.begin ? root_.BeginLoadFileSet(c.id) : root_.EndLoadFileSet(c.id);
    const auto lines = log.Lines();
    if (c.message == nullptr) {
      EXPECT_TRUE(ok) << i;
      EXPECT_TRUE(lines.empty()) << i;
      // Opened before the refused calls that follow, so the final comparison shows that they
      // neither ended nor restarted set 3.
      ASSERT_TRUE(Touch(root_, u"\\a\\a1"));
      continue;
    }
    EXPECT_FALSE(ok) << i;
    EXPECT_EQ(root_.GetLastError(), 1) << i;
    ASSERT_EQ(lines.size(), 1u) << i;
    EXPECT_NE(lines[0].find(c.message), std::u16string::npos) << i;
  }
  // Set 3 went on through the refused calls and ends normally, holding what was opened.
  ASSERT_TRUE(Touch(root_, u"\\b\\b1"));
  ASSERT_TRUE(root_.EndLoadFileSet(3));
  EXPECT_FALSE(dir_.Exists("KAZ_FILE_SET_4.bin"));
  EXPECT_EQ(Parse("KAZ_FILE_SET_3.bin"),
            (std::vector<Group>{{uuidA_, {Index(u"\\a\\a1")}}, {uuidB_, {Index(u"\\b\\b1")}}}));
  EXPECT_FALSE(root_.EndLoadFileSet(3));  // no set any more
}

TEST_F(FileSetTest, DamagedSetFileFailsWithCode68ButTheSetIsRecorded) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool logged;  // the parse message (only for groups that do not fit)
  };
  std::vector<uint8_t> cut = kTagOnly;
  // A whole group header takes 16 + 4 = 20 bytes; 19 after the tag leave it one byte short.
  cut.resize(4 + 19);
  std::vector<uint8_t> overlong = SequenceBytes({{uuidA_, {1}}});
  // Offset 20 is the low byte of the count, after the 4-byte tag and the 16-byte uuid. The file
  // stays 28 bytes long where two indices would need 32.
  overlong[4 + 16] = 2;  // claims two indices, holds one
  // An empty file, a short tag and a wrong tag fail without a log line; the two with a valid tag
  // and a broken group log one.
  const Case cases[] = {{{}, false}, {{'D', 'A', 'T'}, false}, {{'X', 'A', 'T', 'A'}, false}, {cut, true}, {overlong, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(dir_.WriteFile("KAZ_FILE_SET_6.bin", cases[i].bytes));
    test::LogCapture log;
    EXPECT_FALSE(root_.BeginLoadFileSet(6)) << i;
    EXPECT_EQ(root_.GetLastError(), 68) << i;
    const auto lines = log.Lines();
    EXPECT_EQ(lines.size(), cases[i].logged ? 1u : 0u) << i;
    if (cases[i].logged && !lines.empty()) {
      EXPECT_NE(lines[0].find(u"解析文件集文件"), std::u16string::npos);
    }
    // Nothing is queued from a file that fails to parse, not even in the overlong case, whose
    // first index is complete.
    EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 0u);
    // The set is being recorded all the same, and ending it replaces the damaged file.
    ASSERT_TRUE(Touch(root_, u"\\a\\a3"));
    ASSERT_TRUE(root_.EndLoadFileSet(6)) << i;
    EXPECT_EQ(Parse("KAZ_FILE_SET_6.bin"), (std::vector<Group>{{uuidA_, {Index(u"\\a\\a3")}}}));
  }
}

TEST_F(FileSetTest, IndexBeyondThePacksNamesIsSkipped) {
  // Pack A holds three files, so 999 names none. It sits in the middle to show that the entry
  // after it is still queued: three indices give two requests.
  ASSERT_TRUE(dir_.WriteFile("KAZ_FILE_SET_12.bin", SequenceBytes({{uuidA_, {Index(u"\\a\\a1"), 999, Index(u"\\a\\a3")}}})));
  root_.PreloaderForTesting().Pause();
  ASSERT_TRUE(root_.BeginLoadFileSet(12));
  EXPECT_EQ(root_.PreloaderForTesting().PendingRequests(), 2u);
  root_.PreloaderForTesting().Resume();
  ASSERT_TRUE(WorkerDrained(root_));
}

// The access sequence of the whole session, as OutputSequenceFile writes it.
using AccessRecordingTest = FileSetTest;

TEST_F(AccessRecordingTest, SameFileOpenedThreeTimesIsRecordedOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Touch(root_, u"\\a\\sub\\a2"));
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"seq.bin")));
  EXPECT_EQ(dir_.ReadFile("seq.bin").size(), 4u + 20u + 4u);
  EXPECT_EQ(Parse("seq.bin"), (std::vector<Group>{{uuidA_, {Index(u"\\a\\sub\\a2")}}}));
}

TEST_F(AccessRecordingTest, SortedByPackForTheSequenceUnsortedForAFileSet) {
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"empty.bin")));
  EXPECT_EQ(dir_.ReadFile("empty.bin"), kTagOnly);

  ASSERT_TRUE(root_.BeginLoadFileSet(20));
  // These opens feed both recordings at once, the open set and the session. The native file falls
  // between a1 and b1 and leaves no trace in either.
  for (const char16_t* p : {u"\\a\\a1", u"\\native\\n1.txt", u"\\b\\b1", u"\\a\\a3"}) ASSERT_TRUE(Touch(root_, p));
  EXPECT_EQ(root_.OpenFile(W(u"\\b\\nothing")), 0u);  // failed opens are not recorded either
  ASSERT_TRUE(root_.EndLoadFileSet(20));
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"seq.bin")));

  const uint32_t a1 = Index(u"\\a\\a1"), a3 = Index(u"\\a\\a3"), b1 = Index(u"\\b\\b1");
  // Sorting joins a1 and a3 under one header: 4 + 28 + 24 = 56 bytes, against 4 + 3 * 24 = 76 for
  // the file set, which keeps the order of opening.
  EXPECT_EQ(Parse("seq.bin"), (std::vector<Group>{{uuidA_, {a1, a3}}, {uuidB_, {b1}}}));
  EXPECT_EQ(Parse("KAZ_FILE_SET_20.bin"),
            (std::vector<Group>{{uuidA_, {a1}}, {uuidB_, {b1}}, {uuidA_, {a3}}}));
}

TEST_F(AccessRecordingTest, RemountedPackKeepsItsEntries) {
  ASSERT_TRUE(Touch(root_, u"\\a\\a3"));
  ASSERT_TRUE(Touch(root_, u"\\b\\b1"));
  ASSERT_TRUE(root_.Unmount(aId_));
  aId_ = root_.Mount(W(dir_ / u"a.kaz"), KAZ_TEXT("\\again"), nullptr, 0, true);
  ASSERT_NE(aId_, 0u);
  // a3 was recorded under \a before the unmount. Under the new mount point it still has the same
  // uuid and index, so it adds nothing, while a1 joins the existing group behind it.
  ASSERT_TRUE(Touch(root_, u"\\again\\a3"));
  ASSERT_TRUE(Touch(root_, u"\\again\\a1"));
  ASSERT_TRUE(root_.OutputSequenceFile(W(u"seq.bin")));
  EXPECT_EQ(Parse("seq.bin"), (std::vector<Group>{{uuidA_, {Index(u"\\again\\a3"), Index(u"\\again\\a1")}},
                                                  {uuidB_, {Index(u"\\b\\b1")}}}));
}

}  // namespace
}  // namespace kaz

namespace kaz {
namespace {

using namespace seqtest;

// The recorder numbers packs in 8 bits: opens in a 257th pack are left out, never credited to
// another pack.
TEST(AccessRecordingLimit, OpensBeyondTheTwoHundredFiftySixthPackAreNotRecorded) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KAZHelper root;
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_TRUE(root.SetWorkDirectory(W(dir.path())));
  constexpr int kPacks = 257;
  std::vector<PackUuid> uuids;
  for (int i = 0; i < kPacks; ++i) {
    const std::string number = std::to_string(i);
    const std::u16string mount = u"\\p" + std::u16string(number.begin(), number.end());
    const std::u16string pack = dir / (mount.substr(1) + u".kaz");
    const uint32_t id = CreatePack(root, pack, u"\\w");
    ASSERT_NE(id, 0u) << i;
    ASSERT_TRUE(AddFile(root, id, u"\\f", {1, 2, 3}));
    ASSERT_TRUE(root.Unmount(id));
    ASSERT_NE(root.Mount(W(pack), W(mount), nullptr, 0, true), 0u) << i;
    uuids.push_back(UuidOf(root, pack));
    ASSERT_TRUE(Touch(root, mount + u"\\f"));
  }
  // Each pack was built alike with \f as its one file, so the index found in pack 0 is expected
  // for the rest as well.
  const uint32_t index = FileIndexOf(root, u"\\p0\\f");
  ASSERT_TRUE(root.OutputSequenceFile(W(u"seq.bin")));
  std::vector<Group> groups;
  ASSERT_TRUE(ParseSequence(dir.ReadFile("seq.bin"), &groups));
  // The open in the last pack succeeded but left no group. Comparing each group with a single
  // index also shows that it was not added to one of the others.
  ASSERT_EQ(groups.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(groups[i], (Group{uuids[i], {index}})) << i;
  root.Uninit();
}

}  // namespace
}  // namespace kaz
