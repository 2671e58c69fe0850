// The C++ layer over the binary interface: text conversion, errors, owners and a whole session,
// against the shared library (linked, and through function pointers the test resolves itself).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

// shared_library.h includes <windows.h> on Windows: before kaz.hpp, so that its macros rename
// the layer's CreateFile and CreateDirectory alike in declaration and use.
#include "support/shared_library.h"
#include "kaz.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("kaz_hpp_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) out[i] = (i / 300) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 5);
  return out;
}

kazpp::WideString W(std::u16string_view text) { return kazpp::WideString(text.begin(), text.end()); }

TEST(KazHppText, ValidUtf8BecomesTheSameUtf16) {
  const struct {
    const char* utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"data\\a.txt", u"data\\a.txt"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE6\x96\x87\xE4\xBB\xB6", u"\u6587\u4EF6"},
      {"\xF0\x9F\x8E\xAE.bin", u"\xD83C\xDFAE.bin"},  // U+1F3AE
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},          // U+10FFFF, the last one
      {"\xEF\xBF\xBD", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    kazpp::WideString wide;
    ASSERT_TRUE(kazpp::ToWide(c.utf8, &wide)) << c.utf8;
    EXPECT_EQ(wide, W(c.utf16)) << c.utf8;
    EXPECT_EQ(kazpp::ToUtf8(wide.c_str()), c.utf8);
  }
}

TEST(KazHppText, InvalidUtf8IsRefused) {
  const std::string cases[] = {
      "\xC0\x80",           // overlong NUL
      "\xC1\xBF",           // overlong
      "\xE0\x80\xAF",       // overlong
      "\xF0\x80\x80\xAF",   // overlong
      "\xED\xA0\x80",       // a surrogate
      "\xF4\x90\x80\x80",   // above U+10FFFF
      "\xF5\x80\x80\x80",   // no such lead byte
      "\x80",               // a lone continuation byte
      "ab\xE6\x96",         // cut off
      "\xE6\x41\x42",       // continuation missing
      std::string("a\0b", 3),
  };
  for (const std::string& text : cases) {
    kazpp::WideString wide;
    EXPECT_FALSE(kazpp::ToWide(text, &wide)) << testing::PrintToString(text);
  }
}

TEST(KazHppText, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::u16string lone = u"a\xD800z\xDC00";
  EXPECT_EQ(kazpp::ToUtf8(W(lone).c_str()), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(KazHppErrors, CategoryNamesTheCodes) {
  const std::error_code ec = kazpp::MakeError(KazError::NotFound);
  EXPECT_STREQ(ec.category().name(), "kaz");
  EXPECT_EQ(ec.message(), "NotFound");
  EXPECT_EQ(kazpp::MakeError(KazError::WrongKey).message(), "WrongKey");
  EXPECT_EQ(kazpp::MakeError(1000).message(), "Unknown");
  EXPECT_NO_THROW(kazpp::Check(std::error_code()));
  try {
    kazpp::Check(ec, "open");
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ec);
  }
}

class KazHppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_FALSE(root_.Init());
    ASSERT_FALSE(root_.SetWorkDirectory(dir_.path()));
  }
  // A pack at `name` with the given files, mounted writable at `mountPoint`.
  kazpp::Mount MakePack(const std::string& name, const std::string& mountPoint,
                        const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
                        kazpp::PackOptions options = {}) {
    std::error_code ec;
    kazpp::Mount pack = root_.CreatePack(dir_ / name, mountPoint, ec, options);
    EXPECT_FALSE(ec) << ec.message();
    for (const auto& [path, data] : files) EXPECT_FALSE(pack.WriteFile(path, data)) << path;
    return pack;
  }

  Scratch dir_;
  kazpp::Root root_;
};

TEST_F(KazHppSession, WritesReadsAndListsWithUtf8Names) {
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"donn\xC3\xA9" "es/\xE6\x96\x87.bin", Bytes(70000, 1)},
      {"donn\xC3\xA9" "es/plain.txt", Bytes(10, 2)},
      {"top.dat", Bytes(5000, 3)},
      {"empty.txt", {}},
  };
  kazpp::PackOptions options;
  options.packType = KazFilter::Zlib;
  kazpp::Mount pack = MakePack("p.kaz", "pack", files, options);
  ASSERT_TRUE(pack);
  ASSERT_FALSE(pack.CreateDirectory("void"));

  for (const auto& [path, data] : files) {
    std::error_code ec;
    EXPECT_EQ(root_.ReadAll("pack/" + path, ec), data) << path;
    EXPECT_FALSE(ec) << path << ": " << ec.message();
    EXPECT_EQ(root_.FileSize("pack/" + path, ec), static_cast<int64_t>(data.size()));
  }
  std::error_code ec;
  std::set<std::string> names;
  for (const kazpp::Entry& e : root_.List("pack/donn\xC3\xA9" "es", ec)) {
    names.insert(e.name);
    EXPECT_FALSE(e.isDirectory());
    EXPECT_EQ(e.filterType, KazFilter::Zlib);
  }
  EXPECT_FALSE(ec);
  EXPECT_EQ(names, (std::set<std::string>{"\xE6\x96\x87.bin", "plain.txt"}));

  std::set<std::string> top;
  for (const kazpp::Entry& e : root_.List("pack", ec)) top.insert(e.name + (e.isDirectory() ? "/" : ""));
  EXPECT_EQ(top, (std::set<std::string>{"donn\xC3\xA9" "es/", "top.dat", "empty.txt", "void/"}));

  // An empty directory is an empty range, a file or a missing path an error.
  size_t count = 0;
  for (const kazpp::Entry& e : root_.List("pack/void", ec)) count += e.name.size() + 1;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(count, 0u);
  root_.List("pack/top.dat", ec);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::NotADirectory));
  root_.List("pack/missing", ec);
  EXPECT_EQ(ec.category(), kazpp::Category());
  EXPECT_NE(ec.value(), 0);

  const kazpp::Entry info = root_.Info("pack/top.dat", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(info.size, 5000u);
  EXPECT_EQ(info.name, "top.dat");
}

TEST_F(KazHppSession, FilesSeekAndReadPastTheEnd) {
  const std::vector<uint8_t> data = Bytes(9000, 4);
  kazpp::Mount pack = MakePack("p.kaz", "\\p", {{"f", data}});
  std::error_code ec;
  kazpp::File file = root_.Open("\\p\\f", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(file.Size(ec), 9000);
  EXPECT_EQ(file.Seek(-100, KazSeek::End, ec), 8900);
  std::vector<uint8_t> buffer(500);
  EXPECT_EQ(file.Read(buffer.data(), buffer.size(), ec), 100u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(std::equal(data.end() - 100, data.end(), buffer.begin()));
  EXPECT_EQ(file.Seek(20000, KazSeek::Begin, ec), 20000);
  EXPECT_EQ(file.Read(buffer.data(), buffer.size(), ec), 0u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(file.Seek(100, KazSeek::Begin, ec), 100);
  EXPECT_EQ(file.ReadRest(ec), std::vector<uint8_t>(data.begin() + 100, data.end()));
  EXPECT_EQ(file.Seek(-1, KazSeek::Begin, ec), -1);
  EXPECT_TRUE(ec);

  root_.Open("\\p\\missing", ec);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::NotFound));
  root_.Open("\\p\\bad\xFF", ec);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::InvalidArgument));
}

// Every failing call reports a code of its own failure, also when an earlier failure left a
// different code behind and when the library sets none (a seek before the start, a listing of
// a missing directory).
TEST_F(KazHppSession, FailuresReportTheirOwnCode) {
  kazpp::Mount pack = MakePack("p.kaz", "\\p", {{"f", Bytes(3000, 9)}, {"d/g", Bytes(10, 10)}});
  ASSERT_TRUE(pack);
  std::error_code ec;
  kazpp::Mount packRo = root_.MountAt(dir_ / "ro.kaz", "\\ro", ec);  // missing for now
  ASSERT_EQ(ec, kazpp::MakeError(KazError::NotFound));
  {
    kazpp::Mount made = MakePack("ro.kaz", "\\tmp", {{"x", Bytes(10, 11)}});
  }
  packRo = root_.MountAt(dir_ / "ro.kaz", "\\ro", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directories(dir_.path() + "/native/sub");
  std::FILE* text = std::fopen((dir_ / "native/n.txt").c_str(), "wb");
  ASSERT_NE(text, nullptr);
  std::fputs("native", text);
  std::fclose(text);
  kazpp::Mount native = root_.MountAt(dir_ / "native", "\\n", ec);
  ASSERT_FALSE(ec) << ec.message();

  // Failures that leave a code behind, each different from another.
  const struct {
    const char* what;
    std::function<std::error_code()> fail;
  } earlier[] = {
      {"open of a missing file", [&] { std::error_code e; root_.Open("\\p\\nothing", e); return e; }},
      {"open of a directory", [&] { std::error_code e; root_.Open("\\p\\d", e); return e; }},
      {"second Init", [&] { return root_.Init(); }},
  };
  const struct {
    const char* what;
    std::function<std::error_code()> call;
    int32_t code;
  } cases[] = {
      {"List of a missing pack directory", [&] { std::error_code e; root_.List("\\p\\none", e); return e; }, KazError::NotFound},
      {"List of a missing native directory", [&] { std::error_code e; root_.List("\\n\\none", e); return e; }, KazError::NotFound},
      {"List of an unmounted path", [&] { std::error_code e; root_.List("\\nowhere", e); return e; }, KazError::NotFound},
      {"List of a file", [&] { std::error_code e; root_.List("\\p\\f", e); return e; }, KazError::NotADirectory},
      {"List of a native file", [&] { std::error_code e; root_.List("\\n\\n.txt", e); return e; }, KazError::NotADirectory},
      {"List of an empty native directory", [&] { std::error_code e; root_.List("\\n\\sub", e); return e; }, KazError::Success},
      {"Seek before the start", [&] {
         std::error_code e;
         kazpp::File file = root_.Open("\\p\\f", e);
         file.Seek(-1, KazSeek::Begin, e);
         return e;
       }, KazError::InvalidArgument},
      {"Seek before the start from the end", [&] {
         std::error_code e;
         kazpp::File file = root_.Open("\\p\\f", e);
         file.Seek(-3001, KazSeek::End, e);
         return e;
       }, KazError::InvalidArgument},
      {"Seek of a native file before the start", [&] {
         std::error_code e;
         kazpp::File file = root_.Open("\\n\\n.txt", e);
         file.Seek(-1, KazSeek::Current, e);
         return e;
       }, KazError::InvalidArgument},
      {"Read of a handle closed underneath", [&] {
         std::error_code e;
         kazpp::File file = root_.Open("\\p\\f", e);
         root_.get()->CloseFile(file.handle());
         uint8_t byte = 0;
         file.Read(&byte, 1, e);
         return e;
       }, KazError::InvalidArgument},
      {"Size of a handle closed underneath", [&] {
         std::error_code e;
         kazpp::File file = root_.Open("\\p\\f", e);
         root_.get()->CloseFile(file.handle());
         file.Size(e);
         return e;
       }, KazError::InvalidArgument},
      {"Open of a missing file", [&] { std::error_code e; root_.Open("\\p\\missing", e); return e; }, KazError::NotFound},
      {"Info of a missing file", [&] { std::error_code e; root_.Info("\\n\\missing", e); return e; }, KazError::NotFound},
      {"FileSize of a directory", [&] { std::error_code e; root_.FileSize("\\p\\d", e); return e; }, KazError::IsDirectory},
      {"CreateFile in a read-only pack", [&] { return packRo.CreateFile("new"); }, KazError::ReadOnlyRoot},
      {"CreateDirectory in a read-only pack", [&] { return packRo.CreateDirectory("new"); }, KazError::ReadOnlyRoot},
      {"Init of an initialised root", [&] { return root_.Init(); }, KazError::AlreadyInitialized},
      {"MountAt with a key of 33 bytes", [&] {
         std::error_code e;
         kazpp::MountOptions options;
         options.key = std::string(33, 'k');
         root_.MountAt(dir_ / "ro.kaz", "\\k", e, options);
         return e;
       }, KazError::InvalidArgument},
      {"MountAt with the wrong key", [&] {
         std::error_code e;
         kazpp::MountOptions options;
         options.key = "wrong";
         root_.MountAt(dir_ / "ro.kaz", "\\k", e, options);
         return e;
       }, KazError::WrongKey},
      {"WriteFile over a file", [&] { return pack.WriteFile("f", Bytes(5, 1)); }, KazError::AlreadyExists},
      {"Delete of a missing file", [&] { return pack.Delete("gone"); }, KazError::NotFound},
      {"UpdateKey of a read-only pack", [&] { return packRo.UpdateKey("k"); }, KazError::ReadOnlyRoot},
      {"Unmount of a root unmounted underneath", [&] {
         std::error_code e;
         kazpp::Mount again = root_.MountAt(dir_ / "ro.kaz", "\\ro2", e);
         root_.get()->Unmount(again.id());
         return again.Unmount();
       }, KazError::InvalidArgument},
      {"MountAt of a source mounted writable", [&] { std::error_code e; root_.MountAt(dir_ / "p.kaz", "\\p2", e); return e; }, KazError::MountConflict},
      {"CreatePack over a file", [&] { std::error_code e; root_.CreatePack(dir_ / "ro.kaz", "\\c", e); return e; }, KazError::AlreadyExists},
      {"CreatePack over a pack held writable", [&] { std::error_code e; root_.CreatePack(dir_ / "p.kaz", "\\c", e); return e; }, KazError::MountConflict},
      {"SetWorkDirectory relative", [&] { return root_.SetWorkDirectory("rel"); }, KazError::InvalidArgument},
      {"EndFileSet without a begin", [&] { return root_.EndFileSet(7); }, KazError::InvalidArgument},
      {"OutputSequenceFile into a missing folder", [&] { return root_.OutputSequenceFile(dir_ / "no/such/dir/seq"); }, KazError::CreateFailed},
      {"Copy into a read-only pack", [&] { return root_.Copy(pack, "f", packRo, "f2"); }, KazError::ReadOnlyRoot},
      {"PackInfoOf a file that is not a pack", [&] { PackInfo info; return root_.PackInfoOf(dir_ / "native/n.txt", &info); }, KazError::ReadFailed},
      {"Sequence of a missing sequence file", [&] { return kazpp::Sequence(kazpp::Library::Linked(), dir_ / "none.seq", {{dir_ / "ro.kaz", ""}}); }, KazError::OpenFailed},
  };
  for (const auto& before : earlier) {
    const std::error_code left = before.fail();
    ASSERT_TRUE(left) << before.what;
    for (const auto& c : cases) {
      before.fail();
      const std::error_code expected = c.code != 0 ? kazpp::MakeError(c.code) : std::error_code();
      EXPECT_EQ(c.call(), expected) << c.what << ", after " << before.what;
    }
  }
}

TEST_F(KazHppSession, OwnersReleaseOnDestructionAndOnlyTheirOwn) {
  {
    kazpp::Mount pack = MakePack("a.kaz", "\\a", {{"f", Bytes(10, 5)}});
    EXPECT_TRUE(root_.Exists("\\a\\f"));
  }
  EXPECT_FALSE(root_.Exists("\\a\\f"));  // unmounted by the owner

  std::error_code ec;
  kazpp::Mount oldMount = root_.MountAt(dir_ / "a.kaz", "\\a", ec);
  ASSERT_FALSE(ec);
  kazpp::File oldFile = root_.Open("\\a\\f", ec);
  ASSERT_FALSE(ec);
  kazpp::Directory oldList = root_.List("\\a", ec);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(root_.Uninit());
  ASSERT_FALSE(root_.Init());
  ASSERT_FALSE(root_.SetWorkDirectory(dir_.path()));

  // The library hands the same ID and handle out again; the stale owners must leave them alone.
  kazpp::Mount newMount = root_.MountAt(dir_ / "a.kaz", "\\a", ec);
  ASSERT_FALSE(ec);
  kazpp::File newFile = root_.Open("\\a\\f", ec);
  ASSERT_FALSE(ec);
  uint8_t byte = 0;
  oldFile.Read(&byte, 1, ec);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::InvalidArgument));
  EXPECT_EQ(oldMount.CreateFile("x"), kazpp::MakeError(KazError::InvalidArgument));
  oldFile = kazpp::File();
  oldMount = kazpp::Mount();
  oldList = kazpp::Directory();
  EXPECT_EQ(newFile.ReadRest(ec), Bytes(10, 5));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(root_.Exists("\\a\\f"));
}

TEST(KazHppLifetime, OwnersMayOutliveTheirRoot) {
  Scratch dir;
  kazpp::Mount pack;
  kazpp::File file;
  {
    kazpp::Root root;
    ASSERT_FALSE(root.Init());
    std::error_code ec;
    pack = root.CreatePack(dir / "p.kaz", "\\p", ec);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(pack.WriteFile("f", Bytes(100, 6)));
    file = root.Open("\\p\\f", ec);
    ASSERT_FALSE(ec);
  }
  std::error_code ec;
  EXPECT_EQ(file.Size(ec), -1);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::InvalidArgument));
  EXPECT_FALSE(pack.Unmount());  // nothing left to unmount, and no call into a released root
}

TEST(KazHppLibrary, FunctionPointersResolvedByTheHost) {
  kaz::support::SharedLibrary library;
  ASSERT_TRUE(library.Open(KAZ_LIBRARY_PATH)) << library.error();
  kazpp::Library lib;
  lib.create = reinterpret_cast<CreateKAZFn>(library.Symbol("CreateKAZ"));
  lib.release = reinterpret_cast<ReleaseKAZFn>(library.Symbol("ReleaseKAZ"));
  lib.sequence = reinterpret_cast<SequenceKAZFn>(library.Symbol("SequenceKAZ"));
  lib.setUseMemPool = reinterpret_cast<SetUseMemPoolFn>(library.Symbol("SetUseMemPool"));
  ASSERT_TRUE(lib.complete());

  Scratch dir;
  const std::vector<uint8_t> a = Bytes(20000, 7), b = Bytes(3000, 8);
  const std::string seq = dir / "order.seq";
  {
    kazpp::Root root(lib);
    ASSERT_TRUE(root.ok());
    ASSERT_FALSE(root.Init());
    std::error_code ec;
    {
      kazpp::PackOptions options;
      options.key = "own key";
      kazpp::Mount pack = root.CreatePack(dir / "p.kaz", "\\p", ec, options);
      ASSERT_FALSE(ec);
      ASSERT_FALSE(pack.WriteFile("a", a, {KazCreateFilter::Aes, 8192}));
      ASSERT_FALSE(pack.WriteFile("b", b));
    }
    kazpp::MountOptions options;
    options.key = "own key";
    kazpp::Mount pack = root.MountAt(dir / "p.kaz", "\\p", ec, options);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(root.ReadAll("\\p\\b", ec), b);
    EXPECT_EQ(root.ReadAll("\\p\\a", ec), a);
    ASSERT_FALSE(root.OutputSequenceFile(seq));
    ASSERT_FALSE(root.Uninit());
  }
  // Reorder by the recorded access and read back.
  ASSERT_FALSE(kazpp::Sequence(lib, seq, {{dir / "p.kaz", "own key"}}));
  EXPECT_EQ(kazpp::Sequence(lib, dir / "missing.seq", {{dir / "p.kaz", "own key"}}).category(),
            kazpp::Category());
  kazpp::Root root(lib);
  ASSERT_FALSE(root.Init());
  std::error_code ec;
  kazpp::MountOptions options;
  options.key = "own key";
  kazpp::Mount pack = root.MountAt(dir / "p.kaz", "\\p", ec, options);
  ASSERT_FALSE(ec);
  EXPECT_EQ(root.ReadAll("\\p\\a", ec), a);
  EXPECT_EQ(root.ReadAll("\\p\\b", ec), b);
  options.key = "wrong";
  root.MountAt(dir / "p.kaz", "\\q", ec, options);
  EXPECT_EQ(ec, kazpp::MakeError(KazError::WrongKey));
}

}  // namespace
