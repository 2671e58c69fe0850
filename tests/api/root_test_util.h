// Shared pieces of the root tests: a root in a temporary directory, content generators and
// whole-file reads through the interface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "support/content.h"
#include "support/host_text.h"
#include "support/temp_dir.h"

namespace kaz::test {

using support::ToHost;

using support::Content;

class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(ToHost(dir_.path())));
  }
  void TearDown() override { root_.Uninit(); }

  // Creates a pack at `name` inside the temp dir, mounted writable at `mountPoint`.
  uint32_t CreatePack(const std::u16string& name, const std::u16string& mountPoint,
                      const std::string& key = std::string(), uint8_t packType = 0) {
    PackCreateParams params{};
    params.unitSize = 512;
    params.packType = packType;
    std::memcpy(params.keyText, key.data(), key.size());
    params.keyLength = static_cast<uint32_t>(key.size());
    return root_.CreateKAZFile(ToHost(dir_ / name), &params, ToHost(mountPoint));
  }

  bool AddFile(uint32_t id, const std::u16string& path, const std::vector<uint8_t>& data,
               int32_t filter = -1, uint32_t slice = 0) {
    if (!root_.CreateFile(id, ToHost(path), false, filter, slice)) return false;
    return data.empty() ||
           root_.FillFile(id, ToHost(path), data.data(), static_cast<uint32_t>(data.size()));
  }

  // The whole content of a host path, or an empty vector with *ok false.
  std::vector<uint8_t> ReadAll(const std::u16string& path, bool* ok = nullptr) {
    if (ok) *ok = false;
    const uint32_t h = root_.OpenFile(ToHost(path));
    if (h == 0) return {};
    const int32_t size = root_.GetFileSize(h);
    std::vector<uint8_t> out(static_cast<size_t>(size > 0 ? size : 0));
    uint32_t read = 0;
    bool good = size >= 0;
    if (!out.empty()) {
      good = root_.ReadFile(h, out.data(), static_cast<uint32_t>(out.size()), &read) &&
             read == out.size();
    }
    good = root_.CloseFile(h) && good;
    if (ok) *ok = good;
    return out;
  }

  // The names of the children of a host directory, in enumeration order.
  std::vector<std::u16string> Children(const std::u16string& path) {
    std::vector<std::u16string> names;
    FileInfo info;
    KAZFindHandle find = root_.FindFirstChild(ToHost(path), &info);
    if (find == nullptr) return names;
    do {
      names.push_back(support::FromHost(info.name));
    } while (root_.FindNextChild(find, &info));
    EXPECT_TRUE(root_.FindClose(find));
    return names;
  }

  support::TempDir dir_;
  KAZHelper root_;
};

}  // namespace kaz::test
