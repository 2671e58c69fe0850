// Every path operation of the root with unusable paths: failure value, code 1, no crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

// Runs the root's path, handle and id operations with arguments they have to reject, and with odd
// ones they have to accept. SetUp gives each test one mounted pack at \p whose file f holds the
// bytes 1, 2, 3; reading those bytes back shows that a path resolved or that the pack was not
// damaged. The tests that loop over failures set the error code to Success first, since a code
// left by an earlier failure would otherwise satisfy the check. The handle test closes and reopens
// files in rounds to catch a handle that reads another file or outlives its close.
class RootBadInputTest : public test::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    pack_ = CreatePack(u"p.kaz", u"\\p");
    ASSERT_NE(pack_, 0u);
    ASSERT_TRUE(AddFile(pack_, u"f", {1, 2, 3}));
  }
  uint32_t pack_ = 0;
};

TEST_F(RootBadInputTest, UnusablePathsFailWithCode1) {
  // Kept in named locals because paths holds only the pointers they convert to. The text has no
  // separators or dots, so its length alone makes it unusable.
  const support::HostText tooLong = ToHost(std::u16string(513, u'a'));
  // Two parent steps from the top directory, which has nothing above it to step to.
  const support::HostText leavesTop = ToHost(u"\\..\\..\\x");
  const KAZ_WCHAR* const paths[] = {nullptr, tooLong, leavesTop};
  FileInfo info;
  PackInfo packInfo;
  PackCreateParams params{};
  // The parameters are otherwise good, so CreateKAZFile can fail only because of the path.
  params.unitSize = 512;
  uint8_t byte = 0;
  // Each operation, returning whether it reported failure.
  const std::vector<std::pair<const char*, std::function<bool(const KAZ_WCHAR*)>>> ops = {
      {"OpenFile", [&](const KAZ_WCHAR* p) { return root_.OpenFile(p) == 0; }},
      {"GetFileSize", [&](const KAZ_WCHAR* p) { return root_.GetFileSize(p) == -1; }},
      {"FileExists", [&](const KAZ_WCHAR* p) { return !root_.FileExists(p); }},
      {"GetFileInfo", [&](const KAZ_WCHAR* p) { return !root_.GetFileInfo(p, &info); }},
      {"FindFirstChild", [&](const KAZ_WCHAR* p) { return root_.FindFirstChild(p, &info) == nullptr; }},
      {"GetKAZInfo", [&](const KAZ_WCHAR* p) { return !root_.GetKAZInfo(p, &packInfo); }},
      {"Mount", [&](const KAZ_WCHAR* p) { return root_.Mount(p, KAZ_TEXT("\\m"), nullptr, 0, true) == 0; }},
      {"Mount point", [&](const KAZ_WCHAR* p) { return root_.Mount(KAZ_TEXT("p.kaz"), p, nullptr, 0, true) == 0; }},
      {"CreateKAZFile", [&](const KAZ_WCHAR* p) { return root_.CreateKAZFile(p, &params, KAZ_TEXT("\\n")) == 0; }},
      {"CreateFile", [&](const KAZ_WCHAR* p) { return !root_.CreateFile(pack_, p, false, 0, 0); }},
      {"FillFile", [&](const KAZ_WCHAR* p) { return !root_.FillFile(pack_, p, &byte, 1); }},
      {"DeleteFile", [&](const KAZ_WCHAR* p) { return !root_.DeleteFile(pack_, p); }},
      {"CopyFiles source", [&](const KAZ_WCHAR* p) { return !root_.CopyFiles(pack_, p, pack_, KAZ_TEXT("y"), nullptr); }},
      {"CopyFiles target", [&](const KAZ_WCHAR* p) { return !root_.CopyFiles(pack_, KAZ_TEXT("f"), pack_, p, nullptr); }},
      {"OutputSequenceFile", [&](const KAZ_WCHAR* p) { return !root_.OutputSequenceFile(p); }},
      {"UpgradeToV2", [&](const KAZ_WCHAR* p) { return !root_.UpgradeToV2(p, 0, nullptr, 0, nullptr); }},
      {"SetWorkDirectory", [&](const KAZ_WCHAR* p) { return !root_.SetWorkDirectory(p); }},
  };
  // 17 operations with 3 paths each make 51 calls, each judged by its return value and by the code
  // it leaves. FileExists is held to this too: an unusable path is an error there, unlike a file
  // that is merely absent.
  for (const auto& [name, op] : ops) {
    for (size_t i = 0; i < std::size(paths); ++i) {
      SetLastErrorCode(Success);
      EXPECT_TRUE(op(paths[i])) << name << " with path " << i;
      EXPECT_EQ(root_.GetLastError(), InvalidArgument) << name << " with path " << i;
    }
  }
  // A usable path must still be accepted after all the failures. The read below uses an absolute
  // path and does not depend on it.
  ASSERT_TRUE(root_.SetWorkDirectory(ToHost(dir_.path())));
  // The pack is unharmed.
  EXPECT_EQ(ReadAll(u"\\p\\f"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RootBadInputTest, MixedSlashesAndDotStepsAreNormalised) {
  // The pack has no x, so \p\x\..\f resolves only if the parent step is taken on the text, before
  // any lookup. \P\F needs a match that ignores case, and the spellings ending in a separator must
  // still name the file.
  const std::vector<const char16_t*> spellings = {
      u"\\p\\f", u"/p/f", u"  \\p/./f  ", u"\\p\\x\\..\\f", u"\\P\\F", u"\\p\\f\\",
      u"\\p\\\\f", u"\\p\\.\\f", u"\\p\\..\\p\\f", u"\\p\\f\t", u"\\p\\f/", u"\\\\p\\f"};
  for (const char16_t* s : spellings) {
    bool ok = false;
    // The shortest spellings are exactly four units long, so taking four for the message stays
    // inside the string.
    EXPECT_EQ(ReadAll(s, &ok), (std::vector<uint8_t>{1, 2, 3})) << std::string(s, s + 4);
    EXPECT_TRUE(ok);
  }
}

TEST_F(RootBadInputTest, NamesBeginningOrEndingWithDotsAreNamesNotSteps) {
  // Only one dot or two dots alone are steps; three dots are a plain name. Each file holds a
  // different byte, so two names falling together would show as wrong content.
  const std::vector<std::pair<const char16_t*, uint8_t>> files = {
      {u"..f", 4}, {u".g", 5}, {u"h.", 6}, {u"...", 7}};
  for (const auto& [name, byte] : files) {
    ASSERT_TRUE(AddFile(pack_, name, {byte}));
    bool ok = false;
    EXPECT_EQ(ReadAll(std::u16string(u"\\p\\") + name, &ok), std::vector<uint8_t>{byte});
    EXPECT_TRUE(ok);
  }
}

// Many handles open at once, closed out of order and handed out again: each reads its own file,
// and one closed cannot be read or closed again.
TEST_F(RootBadInputTest, HandlesStayApartAcrossCloseAndReuse) {
  // One byte longer than f, so a mixed-up handle shows in the length as well as in the bytes.
  ASSERT_TRUE(AddFile(pack_, u"g", {9, 8, 7, 6}));
  const std::vector<uint8_t> contents[2] = {{1, 2, 3}, {9, 8, 7, 6}};
  const KAZ_WCHAR* const names[2] = {KAZ_TEXT("\\p\\f"), KAZ_TEXT("\\p\\g")};
  std::vector<std::pair<uint32_t, int>> open;  // handle, file
  // Seeks to the start first, because handles kept from an earlier round have already been read to
  // the end. The buffer is larger than both files, so got is the file's whole length.
  auto readsItsOwn = [&](uint32_t h, int file) {
    uint8_t buf[8] = {};
    uint32_t got = 0;
    return root_.SeekFile(h, 0, 0) == 0 && root_.ReadFile(h, buf, sizeof(buf), &got) &&
           std::vector<uint8_t>(buf, buf + got) == contents[file];
  };
  for (int round = 0; round < 3; ++round) {
    // Tops the set up to 70. Round 0 opens 70 and closes 24, round 1 opens 24 and closes 23, round
    // 2 opens 23 and closes 23, which leaves 47 for the last loop.
    while (open.size() < 70) {
      // Adding the round shifts the alternation: position 50 gets file 0 in round 0 but file 1 in
      // round 1.
      const int file = static_cast<int>(open.size() + round) % 2;
      const uint32_t h = root_.OpenFile(names[file]);
      ASSERT_NE(h, 0u);
      open.emplace_back(h, file);
    }
    // Read only once all 70 are open, so that a later open disturbing an earlier handle is
    // noticed.
    for (const auto& [h, file] : open) EXPECT_TRUE(readsItsOwn(h, file)) << h;
    // Every third one closed, from the back.
    std::vector<std::pair<uint32_t, int>> kept;
    // The condition tests i before lowering it, so the body sees 69 down to 0 and the unsigned
    // index does not wrap inside it. It also leaves kept in reverse order.
    for (size_t i = open.size(); i-- > 0;) {
      if (static_cast<int>(i % 3) != round) {
        kept.push_back(open[i]);
        continue;
      }
      const uint32_t h = open[i].first;
      ASSERT_TRUE(root_.CloseFile(h));
      uint8_t byte = 0;
      uint32_t got = 0;
      // The dead handle is tried before anything else is opened, since a later open may give out
      // the same number again.
      SetLastErrorCode(Success);
      EXPECT_FALSE(root_.ReadFile(h, &byte, 1, &got));
      EXPECT_EQ(root_.GetLastError(), InvalidArgument);
      SetLastErrorCode(Success);
      EXPECT_FALSE(root_.CloseFile(h));
      EXPECT_EQ(root_.GetLastError(), InvalidArgument);
    }
    open = kept;
  }
  for (const auto& [h, file] : open) EXPECT_TRUE(root_.CloseFile(h));
}

TEST_F(RootBadInputTest, UnknownIdsAndHandles) {
  uint8_t byte = 0;
  uint32_t read = 0;
  FileInfo info;
  EXPECT_FALSE(root_.CloseFile(0));
  EXPECT_FALSE(root_.CloseFile(77));
  EXPECT_FALSE(root_.ReadFile(77, &byte, 1, &read));
  EXPECT_EQ(root_.SeekFile(77, 0, 0), -1);
  // GetFileSize also takes a path; the unsigned argument picks the overload for handles.
  EXPECT_EQ(root_.GetFileSize(77u), -1);
  // The address of a local object stands in for a find handle that the root never gave out.
  EXPECT_FALSE(root_.FindNextChild(&info, &info));
  EXPECT_FALSE(root_.FindClose(&info));
  EXPECT_FALSE(root_.Unmount(77));
  EXPECT_FALSE(root_.CreateFile(77, KAZ_TEXT("x"), false, 0, 0));
  EXPECT_FALSE(root_.FillFile(77, KAZ_TEXT("f"), &byte, 1));
  EXPECT_FALSE(root_.DeleteFile(77, KAZ_TEXT("f")));
  // The target pack is real and f exists in it, so the unknown source id is what fails.
  EXPECT_FALSE(root_.CopyFiles(77, KAZ_TEXT("f"), pack_, KAZ_TEXT("g"), nullptr));
  EXPECT_FALSE(root_.UpdateKey(77, nullptr, 0));
  EXPECT_FALSE(root_.UpdateKey(0, nullptr, 0));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  // Both paths are usable here, which leaves the null parameters as the cause.
  EXPECT_FALSE(root_.CreateKAZFile(KAZ_TEXT("q.kaz"), nullptr, KAZ_TEXT("\\q")));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
}

}  // namespace
}  // namespace kaz
