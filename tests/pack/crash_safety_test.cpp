// Crash safety: whatever write fails or is the last before a crash, the next Load finds the pack
// as it was at its last clean unload or as the session left it, never anything in between.
#include <functional>
#include <map>

#include "io/windows_io.h"
#include "pack_test_util.h"
#include "platform/file.h"
#include "support/io_wrappers.h"

namespace kaz::packtest {
namespace {

// What a pack holds: every path with its stored bytes (directories hold none).
struct Node {
  bool isDirectory = false;
  std::vector<uint8_t> bytes;
  bool operator==(const Node& o) const { return isDirectory == o.isDirectory && bytes == o.bytes; }
};
using Model = std::map<std::u16string, Node>;

void Collect(VFileSysBase& engine, FileEntry* dir, Model* out, int depth) {
  ASSERT_LT(depth, 16);
  for (FileEntry* c = dir->firstChild; c != nullptr; c = c->nextSibling) {
    Node node;
    node.isDirectory = c->IsDirectory();
    const std::u16string path = engine.PathOf(*c);
    if (!node.isDirectory) {
      node.bytes.resize(c->storedSize);
      uint32_t got = 0;
      ASSERT_TRUE(engine.InternalReadFile(c->index, 0, node.bytes.data(), c->storedSize, &got));
    }
    (*out)[path] = node;
    if (node.isDirectory) Collect(engine, c, out, depth + 1);
  }
}

class CrashSafetyTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    CreatePackWithRoot();
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\a", Pattern(20000, 1));
    AddFile(engine, u"\\b", Pattern(100, 2));
    AddFile(engine, u"\\c", Pattern(5000, 3));
    ASSERT_TRUE(engine.CreateFile(u"\\d", true, 0, 0));
    AddFile(engine, u"\\d\\e", Pattern(4081, 4));
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.DeleteFile(u"\\b"));  // the pack has a free block
    ASSERT_TRUE(engine.Unload());
    clean_ = PackBytes();
    before_ = Read();
    ASSERT_EQ(4u, before_.size());
  }

  Model Read() {
    VFileSysBase engine;
    Model model;
    EXPECT_TRUE(LoadReadOnly(engine)) << GetLastErrorCode();
    if (!engine.IsLoaded()) return model;
    Collect(engine, engine.FindEntry(u"\\"), &model, 0);
    return model;
  }

  void Restore() {
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean_));
    platform::RemoveNativeFile(BackupPath());
  }

  // The editing session. Every operation that reports success is applied to `model`; the
  // result is whether Unload succeeded.
  bool RunSession(VFileSysBase& engine, Model* model) {
    *model = before_;
    if (!LoadWritable(engine)) return false;
    auto create = [&](const std::u16string& path, bool isDirectory, uint8_t filter) {
      if (engine.CreateFile(path, isDirectory, filter, 0)) (*model)[path] = Node{isDirectory, {}};
    };
    auto fill = [&](const std::u16string& path, const std::vector<uint8_t>& bytes) {
      const bool ok = piece_ == 0 ? engine.WriteFile(path, bytes.data(), static_cast<uint32_t>(bytes.size()), 7)
                                  : WriteInPieces(engine, path, bytes, piece_, 7);
      if (ok) (*model)[path].bytes = bytes;
    };
    auto remove = [&](const std::u16string& path) {
      if (engine.DeleteFile(path)) model->erase(path);
    };
    create(u"\\n", true, 0);
    create(u"\\n\\x", false, 0);
    fill(u"\\n\\x", Pattern(10, 11));
    create(u"\\n\\y", false, 1);
    fill(u"\\n\\y", Pattern(4081, 12));
    remove(u"\\c");
    create(u"\\n\\z", false, 3);
    fill(u"\\n\\z", Pattern(70000, 13));  // past the free block, into new space at the end
    remove(u"\\d\\e");
    remove(u"\\d");
    create(u"\\w", false, 2);
    fill(u"\\w", Pattern(4080, 14));
    return engine.Unload();
  }

  // After whatever happened: a fresh Load succeeds (repairing a marked pack with code 26), the
  // pack holds the state before the session or `after`, and it can be changed again.
  void Check(const Model& after, bool mustBeAfter, const std::string& label) {
    const std::vector<uint8_t> bytes = PackBytes();
    ASSERT_GE(bytes.size(), 156u) << label;
    const bool marked = bytes[89] == 1;
    {
      VFileSysBase engine;
      SetLastErrorCode(Success);
      ASSERT_TRUE(LoadReadOnly(engine)) << label << " code " << GetLastErrorCode();
      if (marked) {
        EXPECT_EQ(PackRepaired, GetLastErrorCode()) << label;
      }
    }
    const Model found = Read();
    if (mustBeAfter) {
      EXPECT_TRUE(found == after) << label;
    } else {
      EXPECT_TRUE(found == before_ || found == after) << label;
    }
    // Still a sound pack: one more file goes in and everything reads back.
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine)) << label;
    AddFile(engine, u"\\later", Pattern(9000, 99));
    ASSERT_TRUE(engine.Unload()) << label;
    Model expected = found;
    expected[u"\\later"] = Node{false, Pattern(9000, 99)};
    EXPECT_TRUE(Read() == expected) << label;
  }

  std::vector<uint8_t> clean_;
  Model before_;
  uint32_t piece_ = 0;  // how the session writes file bytes: 0 by WriteFile, else in pieces of this size
};

// The sessions write file bytes in one piece and in pieces (a front patched in at the end).
constexpr uint32_t kPieceSizes[] = {0, 3000};

TEST_F(CrashSafetyTest, CrashAfterEveryChange) {
  for (uint32_t piece : kPieceSizes) {
    piece_ = piece;
    SCOPED_TRACE("piece " + std::to_string(piece));
    Restore();
    // A run without crash counts the changes the session makes.
    auto counting = std::make_shared<support::CrashPlan>();
    Model after;
    {
      VFileSysBase engine;
      engine.SetNativeIOFactory([counting] {
        return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), counting);
      });
      engine.SetFileRemover([counting](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*counting, p); });
      ASSERT_TRUE(RunSession(engine, &after));
    }
    const uint32_t total = counting->changes;
    ASSERT_GT(total, 20u);
    ASSERT_EQ(6u, after.size());
    Check(after, true, "no crash");

    for (uint32_t k = 0; k <= total; ++k) {
      Restore();
      auto plan = std::make_shared<support::CrashPlan>();
      plan->survive = k;
      Model model;
      {
        VFileSysBase engine;
        engine.SetNativeIOFactory([plan] {
          return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan);
        });
        engine.SetFileRemover([plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
        RunSession(engine, &model);  // reports success throughout: the crash is silent
      }
      EXPECT_TRUE(model == after);
      Check(after, false, "crash after change " + std::to_string(k) + " of " + std::to_string(total));
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

TEST_F(CrashSafetyTest, FailureOfEveryWriteFlushOrTruncate) {
  for (uint32_t piece : kPieceSizes) {
    piece_ = piece;
    SCOPED_TRACE("piece " + std::to_string(piece));
    Restore();
    auto counting = std::make_shared<support::FaultPlan>();
    {
      VFileSysBase engine;
      engine.SetNativeIOFactory([counting] {
        return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), counting);
      });
      Model after;
      ASSERT_TRUE(RunSession(engine, &after));
    }
    const uint32_t total = counting->calls;
    ASSERT_GT(total, 20u);
    for (bool sticky : {false, true}) {
      for (uint32_t k = 1; k <= total; ++k) {
        Restore();
        auto plan = std::make_shared<support::FaultPlan>();
        plan->failAt = k;
        plan->sticky = sticky;
        Model model;
        bool unloaded = false;
        {
          VFileSysBase engine;
          engine.SetNativeIOFactory([plan] {
            return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan);
          });
          unloaded = RunSession(engine, &model);
        }
        EXPECT_EQ(1u, std::min<uint32_t>(plan->failed, 1)) << k;
        const std::string label = std::string(sticky ? "all failing from " : "failure of ") + "call " +
                                  std::to_string(k) + " of " + std::to_string(total);
        // What the engine reported is what the pack holds: the session's successful operations
        // after a good Unload; after a failed one the state before it, or the session's when only
        // the last flush failed and the bytes reached the disk anyway.
        Check(model, unloaded, label);
        if (HasFatalFailure() || HasFailure()) return;
      }
    }
  }
}

TEST_F(CrashSafetyTest, PowerFailureDuringEveryFlush) {
  for (uint32_t piece : kPieceSizes) {
    piece_ = piece;
    SCOPED_TRACE("piece " + std::to_string(piece));
    Restore();
    auto counting = std::make_shared<support::PowerCutPlan>();
    Model after;
    {
      VFileSysBase engine;
      engine.SetNativeIOFactory([counting] {
        return std::make_unique<support::PowerCutIO>(std::make_unique<WindowsIO>(), counting);
      });
      ASSERT_TRUE(RunSession(engine, &after));
    }
    const uint32_t total = counting->flushes;
    ASSERT_GE(total, 3u);
    for (bool keepFirstPage : {false, true}) {
      for (uint32_t k = 1; k <= total; ++k) {
        Restore();
        auto plan = std::make_shared<support::PowerCutPlan>();
        plan->cutAt = k;
        plan->keepFirstPage = keepFirstPage;
        Model model;
        {
          VFileSysBase engine;
          engine.SetNativeIOFactory([plan] {
            return std::make_unique<support::PowerCutIO>(std::make_unique<WindowsIO>(), plan);
          });
          const std::shared_ptr<support::CrashPlan> crash = plan->crash;
          engine.SetFileRemover([crash](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*crash, p); });
          RunSession(engine, &model);
        }
        EXPECT_TRUE(model == after);
        const std::string label = std::string(keepFirstPage ? "the first page written, " : "") +
                                  "power failure in flush " + std::to_string(k) + " of " + std::to_string(total);
        Check(after, false, label);
        if (HasFatalFailure() || HasFailure()) return;
      }
    }
  }
}

TEST_F(CrashSafetyTest, PowerFailureDuringTheRepair) {
  // Packs left marked by a crash at every point of the session, each repaired by a load during
  // which the power fails at every flush.
  auto counting = std::make_shared<support::CrashPlan>();
  Model after;
  {
    VFileSysBase engine;
    engine.SetNativeIOFactory([counting] {
      return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), counting);
    });
    ASSERT_TRUE(RunSession(engine, &after));
  }
  uint32_t repairs = 0;
  for (uint32_t k = 0; k < counting->changes; ++k) {
    Restore();
    auto plan = std::make_shared<support::CrashPlan>();
    plan->survive = k;
    {
      VFileSysBase engine;
      engine.SetNativeIOFactory([plan] {
        return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan);
      });
      engine.SetFileRemover([plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
      Model model;
      RunSession(engine, &model);
    }
    const std::vector<uint8_t> marked = PackBytes();
    if (marked[89] != 1) continue;
    const std::vector<uint8_t> backup = support::ReadWholeFile(BackupPath());
    for (bool keepFirstPage : {false, true}) {
      for (uint32_t r = 1;; ++r) {
        ASSERT_TRUE(support::WriteWholeFile(pack_, marked));
        ASSERT_TRUE(support::WriteWholeFile(BackupPath(), backup));
        auto cut = std::make_shared<support::PowerCutPlan>();
        cut->cutAt = r;
        cut->keepFirstPage = keepFirstPage;
        {
          VFileSysBase engine;
          engine.SetNativeIOFactory([cut] {
            return std::make_unique<support::PowerCutIO>(std::make_unique<WindowsIO>(), cut);
          });
          const std::shared_ptr<support::CrashPlan> crash = cut->crash;
          engine.SetFileRemover([crash](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*crash, p); });
          LoadReadOnly(engine);
        }
        if (cut->flushes < r) break;  // the repair is over before flush r
        ++repairs;
        Check(after, false, std::string(keepFirstPage ? "the first page written, " : "") + "crash after change " +
                                std::to_string(k) + ", then power failure in flush " + std::to_string(r) +
                                " of the repair");
        if (HasFatalFailure() || HasFailure()) return;
      }
    }
  }
  EXPECT_GT(repairs, 10u);
}

TEST_F(CrashSafetyTest, RepairNeedsACompleteBackup) {
  // A pack left marked, as by a crash in the middle of a session.
  auto plan = std::make_shared<support::CrashPlan>();
  {
    VFileSysBase engine;
    engine.SetNativeIOFactory([plan] {
      return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan);
    });
    engine.SetFileRemover([plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\lost", Pattern(50000, 5));
    plan->survive = plan->changes;  // the process dies here
    ASSERT_TRUE(engine.Unload());
  }
  const std::vector<uint8_t> marked = PackBytes();
  ASSERT_EQ(1, marked[89]);
  const std::vector<uint8_t> backup = support::ReadWholeFile(BackupPath());
  ASSERT_EQ(0, backup[89]);

  // Without a backup, or with an incomplete one, the pack cannot be repaired and stays marked.
  platform::RemoveNativeFile(BackupPath());
  for (int attempt = 0; attempt < 2; ++attempt) {
    VFileSysBase engine;
    EXPECT_FALSE(LoadReadOnly(engine));
    EXPECT_EQ(RepairFailed, GetLastErrorCode());
  }
  std::vector<uint8_t> incomplete = backup;
  incomplete[89] = 1;
  ASSERT_TRUE(support::WriteWholeFile(BackupPath(), incomplete));
  {
    VFileSysBase engine;
    EXPECT_FALSE(LoadWritable(engine));
    EXPECT_EQ(RepairFailed, GetLastErrorCode());
    EXPECT_EQ(marked, PackBytes());
  }
  // With the complete backup the pack comes back as it was before the session, also read-only.
  ASSERT_TRUE(support::WriteWholeFile(BackupPath(), backup));
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadReadOnly(engine));
    EXPECT_EQ(PackRepaired, GetLastErrorCode());
    EXPECT_FALSE(engine.Exists(u"\\lost"));
  }
  // Its tables and size are those of the clean pack; the free block holds other bytes now.
  EXPECT_EQ(clean_.size(), PackBytes().size());
  EXPECT_TRUE(Read() == before_);
}

TEST_F(CrashSafetyTest, FailedTableWriteKeepsTheBackupForTheNextLoad) {
  auto plan = std::make_shared<support::FaultPlan>();
  VFileSysBase engine;
  engine.SetNativeIOFactory([plan] {
    return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan);
  });
  ASSERT_TRUE(LoadWritable(engine));
  AddFile(engine, u"\\new", Pattern(3000, 8));
  plan->failAt = plan->calls + 3;  // a write of the table writing
  plan->sticky = true;
  EXPECT_FALSE(engine.Unload());
  EXPECT_FALSE(engine.IsLoaded());
  EXPECT_EQ(1, PackBytes()[89]);
  EXPECT_TRUE(platform::NativePathExists(BackupPath()));
  VFileSysBase fresh;
  ASSERT_TRUE(LoadReadOnly(fresh));
  EXPECT_EQ(PackRepaired, GetLastErrorCode());
  EXPECT_FALSE(fresh.Exists(u"\\new"));
  EXPECT_TRUE(Read() == before_);
}

}  // namespace
}  // namespace kaz::packtest
