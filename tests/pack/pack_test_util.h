// Shared pieces of the pack engine tests: keys, creation parameters, a fixture with a temporary
// directory and a keyed filter manager.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "foundation/error.h"
#include "kaz.h"
#include "pack/vfile_sys_base.h"
#include "support/temp_dir.h"

namespace kaz::packtest {

// Sets up a temporary directory and a keyed filter manager for each test, and supplies repeatable
// content to store. The same key text goes into the creation parameters, the filter manager and
// the fixture's loads, so they agree by default. A test normally calls CreatePackWithRoot, loads
// its own engine with LoadWritable or LoadReadOnly, adds files and compares them through
// ReadStored.
inline const std::string kKey = "pack-test-key";

// The 64-bit data start is split into the two 32-bit halves of the parameter block. The key has to
// fit in keyText; its length travels separately in keyLength.
inline PackCreateParams MakeParams(uint32_t unitSize = 4096, uint64_t dataStart = 4096, uint8_t packType = 0,
                                   const std::string& key = kKey) {
  PackCreateParams p;
  std::memset(&p, 0, sizeof(p));
  p.unitSize = unitSize;
  p.dataStartLow = static_cast<uint32_t>(dataStart);
  p.dataStartHigh = static_cast<uint32_t>(dataStart >> 32);
  p.packType = packType;
  std::memcpy(p.keyText, key.data(), key.size());
  p.keyLength = static_cast<uint32_t>(key.size());
  return p;
}

// A linear congruential generator: the same size and seed give the same bytes, so a test can
// rebuild the expected content instead of keeping it. Bits 16 to 23 are used because the lowest
// bits of such a generator repeat after very few steps.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(mgr_.Init(Key(), KeyLength()));
    pack_ = dir_ / u"pack.kaz";
  }

  static const uint8_t* Key() { return reinterpret_cast<const uint8_t*>(kKey.data()); }
  static uint32_t KeyLength() { return static_cast<uint32_t>(kKey.size()); }

  // A new pack with its root directory, closed.
  void CreatePackWithRoot(uint32_t unitSize = 4096, uint64_t dataStart = 4096) {
    VFileSysBase engine;
    PackCreateParams params = MakeParams(unitSize, dataStart);
    ASSERT_TRUE(engine.Create(pack_, params));
    // Create does not leave the pack ready for use here; it is loaded before the root is added as
    // an ordinary directory entry.
    ASSERT_TRUE(engine.Load(&mgr_, pack_, Key(), KeyLength(), false, nullptr));
    ASSERT_TRUE(engine.CreateFile(u"\\", true, 0, 0));
    ASSERT_TRUE(engine.Unload());
  }

  bool LoadWritable(VFileSysBase& engine, uint32_t* count = nullptr) {
    return engine.Load(&mgr_, pack_, Key(), KeyLength(), false, count);
  }
  bool LoadReadOnly(VFileSysBase& engine, uint32_t* count = nullptr) {
    return engine.Load(&mgr_, pack_, Key(), KeyLength(), true, count);
  }

  // Creates a plain file and writes `bytes` as its stored bytes.
  static void AddFile(VFileSysBase& engine, const std::u16string& path, const std::vector<uint8_t>& bytes) {
    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(engine.CreateFile(path, false, 0, 0)) << GetLastErrorCode();
    ASSERT_TRUE(engine.WriteFile(path, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                 static_cast<uint32_t>(bytes.size())))
        << GetLastErrorCode();
  }

  // Gives a file `bytes` as its stored bytes in pieces of `piece` bytes (piece > 0): the first
  // up to 16 bytes go in as zeros and are patched in before the write finishes. False when a
  // step fails (the write is then ended).
  static bool WriteInPieces(VFileSysBase& engine, const std::u16string& path, const std::vector<uint8_t>& bytes,
                            uint32_t piece, uint32_t contentSize) {
    if (!engine.BeginFileData(path)) return false;
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    const uint32_t head = size < 16 ? size : 16;
    const std::vector<uint8_t> zeros(head, 0);
    for (uint32_t at = 0; at < size;) {
      const uint32_t n = std::min(piece, size - at);
      const uint8_t* from = bytes.data() + at;
      std::vector<uint8_t> part;
      if (at < head) {  // the front goes in as zeros
        part.assign(from, from + n);
        std::fill(part.begin(), part.begin() + std::min(n, head - at), 0);
        from = part.data();
      }
      if (!engine.AppendFileData(from, n)) return false;
      at += n;
    }
    if (head != 0 && !engine.PatchFileData(0, bytes.data(), head)) return false;
    return engine.FinishFileData(contentSize);
  }

  // The stored bytes of a file, read in one piece; empty with a failure when it cannot be read.
  static std::vector<uint8_t> ReadStored(VFileSysBase& engine, const std::u16string& path) {
    FileEntry* e = engine.FindEntry(path);
    if (e == nullptr) {
      // ASSERT macros need a void function, so this one records the failure and returns by hand.
      ADD_FAILURE() << "no entry";
      return {};
    }
    std::vector<uint8_t> out(e->storedSize);
    uint32_t got = 0;
    if (!engine.InternalReadFile(e->index, 0, out.data(), e->storedSize, &got)) {
      ADD_FAILURE() << "read failed, code " << GetLastErrorCode();
      return {};
    }
    return out;
  }

  std::vector<uint8_t> PackBytes() const { return support::ReadWholeFile(pack_); }
  std::u16string BackupPath() const { return SessionBackupPathOf(pack_); }

  // Members are destroyed in reverse order, so the directory outlives the filter manager.
  support::TempDir dir_;
  RWFilterMgr mgr_;
  std::u16string pack_;
};

}  // namespace kaz::packtest
