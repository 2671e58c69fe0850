// Shared pieces of the preload, file-set and reordering tests: packs built through a root in a
// temporary directory, whole-file reads, sequence-file parsing and the current directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/kaz_helper.h"
#include "cache/file_sequence.h"
#include "support/content.h"
#include "support/temp_dir.h"

namespace kaz::seqtest {

inline const KAZ_WCHAR* W(const std::u16string& s) {
  return reinterpret_cast<const KAZ_WCHAR*>(s.c_str());
}

using support::Content;

struct PackGeometry {
  uint32_t unitSize = 512;
  uint32_t dataStart = 0;  // 0: the default
  uint8_t packType = 0;
  std::string key;  // empty: the built-in key
};

// Creates a pack at `path`, mounted writable at `mountPoint`; the file system ID or 0.
inline uint32_t CreatePack(KAZHelper& root, const std::u16string& path, const std::u16string& mountPoint,
                           const PackGeometry& geometry = PackGeometry()) {
  PackCreateParams params;
  std::memset(&params, 0, sizeof(params));
  params.unitSize = geometry.unitSize;
  params.dataStartLow = geometry.dataStart;
  params.packType = geometry.packType;
  std::memcpy(params.keyText, geometry.key.data(), geometry.key.size());
  params.keyLength = static_cast<uint32_t>(geometry.key.size());
  return root.CreateKAZFile(W(path), &params, W(mountPoint));
}

// filter -1: stored as is; 0: the pack type; 1 zlib, 2 LZMA, 3 AES.
// The record SequenceKAZ takes for the pack at `path`, with `key` (empty: the default key).
inline SequencePackSpec RewriteRequest(const std::u16string& path, const std::string& key = std::string()) {
  SequencePackSpec request;
  std::memset(&request, 0, sizeof(request));
  std::memcpy(request.packPath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  std::memcpy(request.keyText, key.data(), key.size());
  request.keyLength = static_cast<uint32_t>(key.size());
  return request;
}

inline bool AddFile(KAZHelper& root, uint32_t id, const std::u16string& path,
                    const std::vector<uint8_t>& data, int32_t filter = -1, uint32_t slice = 0) {
  if (!root.CreateFile(id, W(path), false, filter, slice)) return false;
  return data.empty() || root.FillFile(id, W(path), data.data(), static_cast<uint32_t>(data.size()));
}

// The whole content of a host path; *ok tells whether open, read and close all worked.
inline std::vector<uint8_t> ReadAll(KAZHelper& root, const std::u16string& path, bool* ok = nullptr) {
  if (ok) *ok = false;
  const uint32_t h = root.OpenFile(W(path));
  if (h == 0) return {};
  const int32_t size = root.GetFileSize(h);
  std::vector<uint8_t> out(static_cast<size_t>(size > 0 ? size : 0));
  uint32_t read = 0;
  bool good = size >= 0;
  if (!out.empty()) {
    good = root.ReadFile(h, out.data(), static_cast<uint32_t>(out.size()), &read) && read == out.size();
  }
  good = root.CloseFile(h) && good;
  if (ok) *ok = good;
  return out;
}

// Opens and closes a host path; false when it cannot be opened.
inline bool Touch(KAZHelper& root, const std::u16string& path) {
  const uint32_t h = root.OpenFile(W(path));
  return h != 0 && root.CloseFile(h);
}

inline uint32_t FileIndexOf(KAZHelper& root, const std::u16string& path) {
  FileInfo info;
  EXPECT_TRUE(root.GetFileInfo(W(path), &info)) << std::string(path.begin(), path.end());
  return info.fileIndex;
}

inline PackUuid UuidOf(KAZHelper& root, const std::u16string& packPath) {
  PackInfo info;
  std::memset(&info, 0, sizeof(info));
  EXPECT_TRUE(root.GetKAZInfo(W(packPath), &info));
  PackUuid uuid;
  std::memcpy(uuid.data(), info.uuid, uuid.size());
  return uuid;
}

// One group of a sequence file as the test reads it back.
struct Group {
  PackUuid uuid;
  std::vector<uint32_t> indices;
  bool operator==(const Group& o) const { return uuid == o.uuid && indices == o.indices; }
};

inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Parses a sequence file; false when it is not one (no tag, a group that does not fit).
inline bool ParseSequence(const std::vector<uint8_t>& bytes, std::vector<Group>* groups) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "DATA", 4) != 0) return false;
  size_t at = 4;
  while (at < bytes.size()) {
    if (bytes.size() - at < 20) return false;
    Group g;
    std::memcpy(g.uuid.data(), bytes.data() + at, 16);
    const uint32_t n = U32(bytes.data() + at + 16);
    at += 20;
    if ((bytes.size() - at) / 4 < n) return false;
    for (uint32_t i = 0; i < n; ++i, at += 4) g.indices.push_back(U32(bytes.data() + at));
    groups->push_back(g);
  }
  return true;
}

inline void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the bytes of a sequence file from groups.
inline std::vector<uint8_t> SequenceBytes(const std::vector<Group>& groups) {
  std::vector<uint8_t> out = {'D', 'A', 'T', 'A'};
  for (const Group& g : groups) {
    out.insert(out.end(), g.uuid.begin(), g.uuid.end());
    PutU32(&out, static_cast<uint32_t>(g.indices.size()));
    for (uint32_t i : g.indices) PutU32(&out, i);
  }
  return out;
}

// Polls `done` for up to `seconds`.
template <typename Pred>
bool Eventually(Pred done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Waits until the root's worker has nothing queued.
inline bool WorkerDrained(KAZHelper& root) {
  return Eventually([&] { return root.PreloaderForTesting().PendingRequests() == 0; });
}

// Makes a directory the process's current directory for the scope (file-set files go there).
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& native) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(native);
  }
  ~ScopedCurrentDirectory() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace kaz::seqtest
