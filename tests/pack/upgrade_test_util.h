// The fixture of the upgrade tests: a version-1 pack file in a temporary directory, the upgrade
// run on it, and a full check of the upgraded pack against the builder that made it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "foundation/buffer.h"
#include "foundation/error.h"
#include "pack/default_key.h"
#include "pack/v1_pack_builder.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace kaz::v1test {

using Bytes = std::vector<uint8_t>;

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"old.kaz";
  }

  // A failed assertion here returns from Write alone, and the test that called it goes on.
  void Write(const Bytes& bytes) { ASSERT_TRUE(support::WriteWholeFile(pack_, bytes)); }
  Bytes PackBytes() const { return support::ReadWholeFile(pack_); }
  std::u16string CopyPath() const { return pack_ + u".v1bak"; }
  bool CopyLeft() const { return platform::NativePathExists(CopyPath()); }

  bool Upgrade(const std::string& key, bool wideNames = false, UpgradeProgress* progress = nullptr,
               VFileSysBase* engine = nullptr) {
    VFileSysBase own;
    VFileSysBase& e = engine != nullptr ? *engine : own;
    return e.UpgradeToVer2(progress, pack_, wideNames, reinterpret_cast<const uint8_t*>(key.data()),
                           static_cast<uint32_t>(key.size()));
  }

  // Loads the upgraded pack with `key` (empty: the default key) and checks every entry, every
  // file's content, the header, the free list and that only block headers changed in the data
  // area.
  void ExpectUpgraded(const V1PackBuilder& b, const V1Options& o, const Bytes& before, const std::string& key) {
    const uint8_t* k = key.empty() ? DefaultKeyText() : reinterpret_cast<const uint8_t*>(key.data());
    const uint32_t n = key.empty() ? DefaultKeyLength() : static_cast<uint32_t>(key.size());
    RWFilterMgr mgr;
    ASSERT_TRUE(mgr.Init(k, n));
    VFileSysBase engine;
    uint32_t count = 0;
    ASSERT_TRUE(engine.Load(&mgr, pack_, k, n, true, &count)) << GetLastErrorCode();
    ASSERT_EQ(b.EntryCount() + 1, count);
    ASSERT_NE(nullptr, engine.GetEntry(0));
    EXPECT_EQ(u"\\", engine.PathOf(*engine.GetEntry(0)));

    const uint8_t filterType = o.compression == 0 ? 1 : o.compression == 1 ? 2 : 0;
    for (size_t i = 0; i < b.EntryCount(); ++i) {
      const int id = static_cast<int>(i);
      SCOPED_TRACE(i);
      FileEntry* e = engine.GetEntry(static_cast<uint32_t>(i + 1));  // indices follow table order
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(b.PathOf(id), engine.PathOf(*e));
      EXPECT_EQ(e, engine.FindEntry(b.PathOf(id)));
      if (b.IsDirectory(id)) {
        EXPECT_EQ(0x10u, e->flags);
        EXPECT_EQ(0u, e->storedSize);
        EXPECT_EQ(0u, e->firstBlock);
        continue;
      }
      EXPECT_EQ(filterType != 0 ? 0x800u : 0x80u, e->flags);
      EXPECT_EQ(filterType, e->filterType);
      EXPECT_EQ(0u, e->sliceSize);
      EXPECT_EQ(b.Content(id).size(), e->contentSize);
      ASSERT_EQ(b.Stored(id).size(), e->storedSize);
      EXPECT_EQ(b.BlocksOf(id).empty() ? 0u : b.BlocksOf(id).front(), e->firstBlock);
      if (e->storedSize == 0) continue;
      Buffer stored, plain;
      ASSERT_TRUE(stored.SetBufferSize(e->storedSize));
      uint32_t got = 0;
      ASSERT_TRUE(engine.InternalReadFile(e->index, 0, stored.Data(), e->storedSize, &got));
      stored.SetSize(got);
      if (filterType == 0) {
        EXPECT_EQ(b.Content(id), Bytes(stored.Data(), stored.Data() + stored.Size()));
      } else {
        ASSERT_TRUE(mgr.GetFilter(filterType)->Decode(stored, plain, e->contentSize));
        EXPECT_EQ(b.Content(id), Bytes(plain.Data(), plain.Data() + plain.Size()));
      }
    }

    const PackHeader& h = engine.Header();
    EXPECT_EQ(2u, h.version);
    EXPECT_EQ(o.unitSize, h.unitSize);
    EXPECT_EQ(156u, h.dataStart);
    EXPECT_EQ(b.FdtOffset(), h.fdtOffset);
    EXPECT_EQ(o.packKind == 2 ? 2 : 1, h.packType);
    EXPECT_EQ(0, h.dirty);
    EXPECT_NE(Bytes(16, 0), Bytes(h.uuid, h.uuid + 16));
    std::vector<std::pair<uint32_t, uint32_t>> free;
    for (const FreeBlock& f : engine.FreeBlocks()) free.emplace_back(static_cast<uint32_t>(f.offset), f.unitCount);
    EXPECT_EQ(b.FreeChain(), free);
    ASSERT_TRUE(engine.Unload());
    // The upgraded layout passes the checks of a writable load, with every free block kept.
    ASSERT_TRUE(engine.Load(&mgr, pack_, k, n, false, nullptr)) << GetLastErrorCode();
    free.clear();
    for (const FreeBlock& f : engine.FreeBlocks()) free.emplace_back(static_cast<uint32_t>(f.offset), f.unitCount);
    EXPECT_EQ(b.FreeChain(), free);
    ASSERT_TRUE(engine.Unload());

    // Only the block headers change in the data area: tag, the same units, next as 64 bits.
    Bytes after = PackBytes();
    ASSERT_GE(after.size(), b.FdtOffset());
    Bytes old = before;
    for (const auto& [at, units] : b.AllBlocks()) {
      EXPECT_EQ(Text("data"), Bytes(after.begin() + at, after.begin() + at + 4));
      EXPECT_EQ(units, Get32(after, at + 4));
      EXPECT_EQ(Get32(old, at + 8), Get32(after, at + 8));
      EXPECT_EQ(0u, Get32(after, at + 12));
      std::fill(after.begin() + at, after.begin() + at + 16, 0);
      std::fill(old.begin() + at, old.begin() + at + 16, 0);
    }
    EXPECT_TRUE(std::equal(old.begin() + 156, old.begin() + b.FdtOffset(), after.begin() + 156));
  }

  support::TempDir dir_;
  std::u16string pack_;
};

}  // namespace kaz::v1test
