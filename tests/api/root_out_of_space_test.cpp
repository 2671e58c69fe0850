// Writes into a pack whose file system runs out of space part-way: swept over the byte at which
// the space ends, every failing FillFile and CopyFiles leaves its path as it was (a replaced
// file keeps its content, a new one is absent, a file the host created empty stays empty), what
// was copied before the failure stays, and the pack loads afterwards with exactly that state
// (or, when even its tables could not be written, with the state it was mounted in).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "io/windows_io.h"
#include "support/host_text.h"
#include "support/io_wrappers.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

// Every file and directory below a mount point: path -> content; directories map to "<dir>".
using State = std::map<std::u16string, std::vector<uint8_t>>;

const std::vector<uint8_t> kDirectory = {'<', 'd', 'i', 'r', '>'};

// ASCII names only.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// `got` is `expected`, but for directories that `mayStay` allows in addition.
bool Matches(State got, const State& expected, const std::function<bool(const std::u16string&)>& mayStay) {
  for (auto it = got.begin(); it != got.end();) {
    const bool extra = it->second == kDirectory && expected.count(it->first) == 0 && mayStay && mayStay(it->first);
    it = extra ? got.erase(it) : std::next(it);
  }
  return got == expected;
}

// The budgets a sweep tries for an operation that writes `total` bytes: around the first
// writes (the dirty mark, then a block header of 16 bytes), then about a dozen with an odd
// stride that lands at changing offsets inside blocks, then the last bytes.
std::vector<uint64_t> Budgets(uint64_t total) {
  std::set<uint64_t> out = {0, 1, 2, 15, 16, 17, 18};
  const uint64_t stride = std::max<uint64_t>(211, total / 12) | 1;
  for (uint64_t n = 19; n < total; n += stride) out.insert(n);
  for (uint64_t n = total > 2 ? total - 2 : 0; n < total; ++n) out.insert(n);
  for (auto it = out.begin(); it != out.end();) it = *it >= total ? out.erase(it) : std::next(it);
  return {out.begin(), out.end()};
}

// Records the source paths CopyFiles reports as copied.
class CopiedFiles : public CopyProgress {
 public:
  void OnCopyBegin(int32_t) override {}
  void OnCopyFile(int32_t, const KAZ_WCHAR* path, uint32_t) override {
    paths.insert(support::FromHost(path));
  }
  void OnCopyEnd(bool) override {}
  std::set<std::u16string> paths;
};

class OutOfSpaceTest : public test::RootFixture {
 protected:
  // Packs mounted from now on write under `plan` (a fresh one without a limit when null).
  // Flushes are skipped throughout: the sweeps reload packs many times.
  std::shared_ptr<support::SpacePlan> Limit(std::shared_ptr<support::SpacePlan> plan = nullptr) {
    if (plan == nullptr) plan = std::make_shared<support::SpacePlan>();
    plan->flush = false;
    root_.SetPackIOFactoryForTesting(
        [plan] { return std::make_unique<support::OutOfSpaceIO>(std::make_unique<WindowsIO>(), plan); });
    return plan;
  }

  void TearDown() override {
    root_.SetPackIOFactoryForTesting({});
    test::RootFixture::TearDown();
  }

  State Snapshot(const std::u16string& top) {
    State state;
    Walk(top, &state);
    return state;
  }

  void Walk(const std::u16string& dir, State* state) {
    for (const std::u16string& name : Children(dir)) {
      const std::u16string path = dir + u"\\" + name;
      FileInfo info;
      ASSERT_TRUE(root_.GetFileInfo(ToHost(path), &info));
      if (info.attributes & kAttrDirectory) {
        (*state)[path] = kDirectory;
        Walk(path, state);
      } else {
        bool ok = false;
        (*state)[path] = ReadAll(path, &ok);
        EXPECT_TRUE(ok) << Narrow(path);
      }
    }
  }

  uint32_t MountPack(bool readOnly) {
    return root_.Mount(ToHost(dir_ / u"p.kaz"), KAZ_TEXT("\\p"), nullptr, 0, readOnly);
  }

  // The pack as it loads now, also checked by a writable load (which refuses chains that leave
  // the data area or share blocks, and drops free blocks that overlap them).
  State Reloaded() {
    Limit();
    const uint32_t id = MountPack(false);
    EXPECT_NE(id, 0u);
    if (id == 0) return {};
    State state = Snapshot(u"\\p");
    EXPECT_TRUE(root_.Unmount(id));
    return state;
  }

  // Runs `op` on the pack built by `build` once without a limit, then once for each budget,
  // from a copy of the same starting pack. `expect` gives the state a failed run must leave,
  // from the starting state and what the progress reported as copied.
  // `build` may mount the pack again (*id).
  void Sweep(const std::string& label, uint8_t packType, const std::function<void(uint32_t*)>& build,
             const std::function<bool(uint32_t, CopiedFiles*)>& op,
             const std::function<State(const State& before, const CopiedFiles&)>& expect,
             const std::function<bool(const std::u16string&)>& mayStay = {}) {
    SCOPED_TRACE(label);
    Limit();
    uint32_t made = CreatePack(u"p.kaz", u"\\p", std::string(), packType);
    ASSERT_NE(made, 0u);
    build(&made);
    if (HasFatalFailure()) return;
    const State before = Snapshot(u"\\p");
    ASSERT_TRUE(root_.Unmount(made));
    const std::vector<uint8_t> start = support::ReadWholeFile(dir_ / u"p.kaz");
    ASSERT_FALSE(start.empty());

    const auto plan = Limit();
    uint32_t id = MountPack(false);
    ASSERT_NE(id, 0u);
    plan->written = 0;
    CopiedFiles all;
    ASSERT_TRUE(op(id, &all));
    const uint64_t total = plan->written;
    const State after = Snapshot(u"\\p");
    ASSERT_TRUE(root_.Unmount(id));
    ASSERT_EQ(Reloaded(), after);

    for (const uint64_t budget : Budgets(total)) {
      SCOPED_TRACE("space for " + std::to_string(budget) + " of " + std::to_string(total) + " bytes");
      ASSERT_TRUE(support::WriteWholeFile(dir_ / u"p.kaz", start));
      *plan = support::SpacePlan{};
      Limit(plan);
      id = MountPack(false);
      ASSERT_NE(id, 0u);
      plan->written = 0;
      plan->budget = budget;
      CopiedFiles copied;
      const bool ok = op(id, &copied);
      ASSERT_TRUE(plan->Full());
      ASSERT_FALSE(ok);
      const State expected = expect(before, copied);
      const State got = Snapshot(u"\\p");
      EXPECT_TRUE(Matches(got, expected, mayStay)) << Differences(got, expected);
      // Half the runs get their space back before the tables are written; in the other half the
      // disk stays full, and the pack comes back as it was mounted.
      const bool spaceBack = budget % 2 == 0;
      if (spaceBack) plan->budget = UINT64_MAX;
      const bool unmounted = root_.Unmount(id);
      if (spaceBack) {
        EXPECT_TRUE(unmounted);
      }
      // A failed unmount keeps the entry, with its pack unloaded; a second one drops it.
      if (!unmounted) {
        EXPECT_TRUE(root_.Unmount(id));
      }
      // A failure that leaves everything as it was takes no space: the space it took went back.
      if (unmounted && got == before) {
        EXPECT_EQ(support::ReadWholeFile(dir_ / u"p.kaz").size(), start.size());
      }
      const State reloaded = Reloaded();
      if (unmounted) {
        EXPECT_EQ(reloaded, got);
      } else {
        EXPECT_EQ(reloaded, before);
      }
      if (::testing::Test::HasFailure()) return;
    }
    ASSERT_TRUE(support::WriteWholeFile(dir_ / u"p.kaz", start));
  }

  static std::string Differences(const State& got, const State& expected) {
    std::string out;
    for (const auto& [path, bytes] : got) {
      auto it = expected.find(path);
      if (it == expected.end()) out += " extra " + Narrow(path);
      else if (it->second != bytes) out += " changed " + Narrow(path) + " (" + std::to_string(bytes.size()) + " bytes)";
    }
    for (const auto& [path, bytes] : expected) {
      if (got.count(path) == 0) out += " missing " + Narrow(path);
    }
    return out;
  }

  bool Fill(uint32_t id, const std::u16string& path, const std::vector<uint8_t>& data) {
    return root_.FillFile(id, ToHost(path), data.data(), static_cast<uint32_t>(data.size()));
  }

  // A native directory of source files, mounted read-only at \src.
  uint32_t MountSource(const std::map<std::string, std::vector<uint8_t>>& files) {
    for (const auto& [name, bytes] : files) {
      const std::string native = dir_.native() + "/src/" + name;
      std::filesystem::create_directories(std::filesystem::path(native).parent_path());
      EXPECT_TRUE(dir_.WriteFile("src/" + name, bytes));
    }
    return root_.Mount(KAZ_TEXT("src"), KAZ_TEXT("\\src"), nullptr, 0, true);
  }
};

// FillFile of a file the host created empty: a failure leaves it the empty file the host
// created (it exists, holds 0 bytes and can be filled again), and the space the failed write
// took is given back, so the pack does not grow by it.
TEST_F(OutOfSpaceTest, FailedFillFileLeavesTheEmptyFileAndGivesItsSpaceBack) {
  struct Case {
    const char* name;
    int32_t filter;
    uint32_t slice;
    size_t size;
  };
  const Case cases[] = {
      {"plain", -1, 0, 9000},
      {"zlib", 1, 0, 12000},
      {"zlib sliced", 1, 4096, 14000},
      {"lzma", 2, 0, 9000},
      {"lzma sliced", 2, 4096, 9000},
      {"aes", 3, 0, 5000},
  };
  const std::vector<uint8_t> keep = Content(3000, 5);
  for (const Case& c : cases) {
    const std::vector<uint8_t> data = Content(c.size, 11);
    Sweep(
        c.name, 0,
        [&](uint32_t* id) {
          ASSERT_TRUE(AddFile(*id, u"\\keep.bin", keep));
          // Free blocks in front of the end of the data area, so that a write takes some first.
          ASSERT_TRUE(AddFile(*id, u"\\gone.bin", Content(2500, 6)));
          ASSERT_TRUE(AddFile(*id, u"\\gone2.bin", Content(700, 7)));
          ASSERT_TRUE(root_.Unmount(*id));
          *id = MountPack(false);
          ASSERT_NE(*id, 0u);
          ASSERT_TRUE(root_.DeleteFile(*id, KAZ_TEXT("gone.bin")));
          ASSERT_TRUE(root_.DeleteFile(*id, KAZ_TEXT("gone2.bin")));
          ASSERT_TRUE(root_.CreateFile(*id, KAZ_TEXT("d\\new.bin"), false, c.filter, c.slice));
          ASSERT_TRUE(root_.Unmount(*id));
          *id = MountPack(false);
          ASSERT_NE(*id, 0u);
        },
        [&](uint32_t id, CopiedFiles*) { return Fill(id, u"\\d\\new.bin", data); },
        [&](const State& before, const CopiedFiles&) { return before; });
    if (HasFailure()) return;

    // After a failure the file takes its content once there is room again, and the pack ends
    // up the size it has when the first try succeeds.
    Limit();
    const std::vector<uint8_t> start = support::ReadWholeFile(dir_ / u"p.kaz");
    uint32_t id = MountPack(false);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(Fill(id, u"\\d\\new.bin", data));
    ASSERT_TRUE(root_.Unmount(id));
    const size_t direct = support::ReadWholeFile(dir_ / u"p.kaz").size();
    for (const uint64_t budget : {uint64_t{1}, uint64_t{600}, uint64_t{2000}}) {
      ASSERT_TRUE(support::WriteWholeFile(dir_ / u"p.kaz", start));
      const auto plan = Limit();
      id = MountPack(false);
      ASSERT_NE(id, 0u);
      plan->written = 0;
      plan->budget = budget;
      ASSERT_FALSE(Fill(id, u"\\d\\new.bin", data)) << c.name << " " << budget;
      EXPECT_EQ(root_.GetFileSize(KAZ_TEXT("\\p\\d\\new.bin")), 0) << c.name;
      plan->budget = UINT64_MAX;
      ASSERT_TRUE(Fill(id, u"\\d\\new.bin", data)) << c.name << " " << budget;
      ASSERT_TRUE(root_.Unmount(id));
      Limit();
      EXPECT_EQ(support::ReadWholeFile(dir_ / u"p.kaz").size(), direct) << c.name << " " << budget;
      EXPECT_EQ(Reloaded()[u"\\p\\d\\new.bin"], data) << c.name;
    }
    std::filesystem::remove(dir_.native() + "/p.kaz");
  }
}

// CopyFiles into a pack, a file and a directory of several, from a native directory and from
// another pack, onto new paths and over existing files: a failure leaves the failing file's
// path as it was (the file it replaces whole, a new one absent with the directories made for
// it), and the files copied before it stay copied.
TEST_F(OutOfSpaceTest, FailedCopyFilesLeavesTheFailingPathAsItWas) {
  const std::map<std::string, std::vector<uint8_t>> sources = {
      {"one.bin", Content(7000, 21)},
      {"tree/a.bin", Content(3000, 22)},
      {"tree/b.bin", Content(6000, 23)},
      {"tree/sub/c.bin", Content(2000, 24)},
      {"tree/sub/d.bin", Content(5000, 25)},
  };
  Limit();
  const uint32_t native = MountSource(sources);
  ASSERT_NE(native, 0u);
  // The same files in a pack, zlib-sliced, for the copies between packs.
  PackCreateParams params{};
  params.unitSize = 512;
  params.packType = 1;
  const uint32_t other = root_.CreateKAZFile(ToHost(dir_ / u"src.kaz"), &params, KAZ_TEXT("\\q"));
  ASSERT_NE(other, 0u);
  for (const auto& [name, bytes] : sources) {
    std::u16string inner = u"\\" + Widen(name);
    std::replace(inner.begin(), inner.end(), u'/', u'\\');
    ASSERT_TRUE(AddFile(other, inner, bytes, 1, 4096));
  }
  ASSERT_TRUE(root_.Unmount(other));
  const uint32_t fromPack = root_.Mount(ToHost(dir_ / u"src.kaz"), KAZ_TEXT("\\q"), nullptr, 0, true);
  ASSERT_NE(fromPack, 0u);

  // What the destination held before, what the copy writes (source path -> destination path).
  const std::vector<uint8_t> oldOne = Content(4000, 31);
  const std::vector<uint8_t> oldB = Content(8000, 32);
  const auto build = [&](uint32_t* id) {
    ASSERT_TRUE(AddFile(*id, u"\\keep.bin", Content(1500, 30)));
    ASSERT_TRUE(AddFile(*id, u"\\x\\one.bin", oldOne, 0));
    ASSERT_TRUE(AddFile(*id, u"\\t\\b.bin", oldB, 0));
  };
  struct Case {
    const char* name;
    uint8_t packType;
    bool fromPack;
    std::u16string source;  // inside its root
    std::u16string dest;    // inside the pack
  };
  const Case cases[] = {
      {"native file, new path", 0, false, u"\\one.bin", u"\\n\\m\\one.bin"},
      {"native file over a file", 0, false, u"\\one.bin", u"\\x\\one.bin"},
      {"native file over a file, zlib pack", 1, false, u"\\one.bin", u"\\x\\one.bin"},
      {"native tree over a file", 0, false, u"\\tree", u"\\t"},
      {"native tree over a file, zlib pack", 1, false, u"\\tree", u"\\t"},
      {"packed file over a file", 0, true, u"\\one.bin", u"\\x\\one.bin"},
      {"packed tree over a file", 0, true, u"\\tree", u"\\t"},
  };
  for (const Case& c : cases) {
    const uint32_t sourceId = c.fromPack ? fromPack : native;
    const std::u16string sourceTop = c.fromPack ? u"\\q" : u"\\src";
    // Each source file below the copied path and its path in the destination (host paths).
    std::map<std::u16string, std::u16string> targets;
    for (const auto& [name, bytes] : sources) {
      std::u16string inner = u"\\" + Widen(name);
      std::replace(inner.begin(), inner.end(), u'/', u'\\');
      if (inner == c.source || inner.rfind(c.source + u"\\", 0) == 0) {
        targets[inner] = u"\\p" + c.dest + inner.substr(c.source.size());
      }
    }
    ASSERT_FALSE(targets.empty());
    Sweep(
        c.name, c.packType, build,
        [&](uint32_t id, CopiedFiles* copied) {
          return root_.CopyFiles(sourceId, ToHost(c.source), id, ToHost(c.dest), copied);
        },
        [&](const State& before, const CopiedFiles& copied) {
          State expected = before;
          for (const auto& [source, target] : targets) {
            if (copied.paths.count(source) == 0) continue;
            std::string name = Narrow(source.substr(1));
            std::replace(name.begin(), name.end(), '\\', '/');
            expected[target] = sources.at(name);
            // The directories above it were made by the copy.
            for (std::u16string up = target.substr(0, target.rfind(u'\\')); up.size() > 2;
                 up = up.substr(0, up.rfind(u'\\'))) {
              expected[up] = kDirectory;
            }
          }
          return expected;
        },
        // A tree's directories that the copy made before the failing file stay: they were
        // copied. A single file's directories go with it.
        [&](const std::u16string& dir) {
          return !targets.count(c.source) && dir.rfind(u"\\p" + c.dest, 0) == 0;
        });
    if (HasFailure()) return;
    std::filesystem::remove(dir_.native() + "/p.kaz");
  }
}

// Unmount of a changed pack that runs out of space while it writes the tables: the pack loads
// afterwards with the state it was mounted in or with the changed one, never anything else.
TEST_F(OutOfSpaceTest, UnmountOutOfSpaceLoadsTheOldStateOrTheNewOne) {
  Limit();
  const uint32_t made = CreatePack(u"p.kaz", u"\\p", std::string(), 1);
  ASSERT_NE(made, 0u);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(AddFile(made, u"\\d" + std::u16string(1, u'a' + i % 3) + u"\\f" + std::u16string(1, u'a' + i),
                        Content(900 + 300 * i, i), 0, i % 2 ? 4096 : 0));
  }
  const State old = Snapshot(u"\\p");
  ASSERT_TRUE(root_.Unmount(made));
  const std::vector<uint8_t> start = support::ReadWholeFile(dir_ / u"p.kaz");
  const auto change = [&](uint32_t id) {
    ASSERT_TRUE(root_.DeleteFile(id, KAZ_TEXT("da")));
    ASSERT_TRUE(AddFile(id, u"\\n\\new.bin", Content(5000, 40), 0, 4096));
    ASSERT_TRUE(root_.DeleteFile(id, KAZ_TEXT("db\\fb")));
    ASSERT_TRUE(AddFile(id, u"\\db\\fb", Content(3000, 41), -1));
    ASSERT_TRUE(root_.UpdateKey(id, reinterpret_cast<const uint8_t*>("k"), 1));
  };

  // How much the table write takes, and the state it leaves.
  const auto plan = Limit();
  uint32_t id = MountPack(false);
  ASSERT_NE(id, 0u);
  change(id);
  const State changed = Snapshot(u"\\p");
  plan->written = 0;
  ASSERT_TRUE(root_.Unmount(id));
  const uint64_t total = plan->written;
  ASSERT_GT(total, 0u);

  const auto load = [&](const std::string& key) {
    Limit();
    const uint32_t got = root_.Mount(ToHost(dir_ / u"p.kaz"), KAZ_TEXT("\\p"),
                                     reinterpret_cast<const uint8_t*>(key.data()),
                                     static_cast<uint32_t>(key.size()), false);
    if (got == 0) return State{};
    State state = Snapshot(u"\\p");
    EXPECT_TRUE(root_.Unmount(got));
    return state;
  };
  for (uint64_t budget = 0; budget <= total; budget += budget < 40 ? 1 : 97) {
    SCOPED_TRACE("space for " + std::to_string(budget) + " of " + std::to_string(total) + " bytes");
    ASSERT_TRUE(support::WriteWholeFile(dir_ / u"p.kaz", start));
    *plan = support::SpacePlan{};
    Limit(plan);
    id = MountPack(false);
    ASSERT_NE(id, 0u);
    change(id);
    plan->written = 0;
    plan->budget = budget;
    const bool unmounted = root_.Unmount(id);
    EXPECT_EQ(unmounted, !plan->Full());
    if (!unmounted) {
      EXPECT_TRUE(root_.Unmount(id));
    }
    // The new key opens the changed pack; the old (default) key the old one.
    const State withNew = load("k");
    const State withOld = withNew.empty() ? load(std::string()) : State{};
    if (unmounted) {
      EXPECT_EQ(withNew, changed);
    } else {
      EXPECT_TRUE(withNew == changed || withOld == old) << "neither state";
    }
  }
}

}  // namespace
}  // namespace kaz
