/*
 * Builds packs and ZIP archives for fuzzing from generated content. FixtureTree lists the entries,
 * WriteFixturePack turns such a list into a pack file through VFileSys, and Fixtures does both for
 * two packs, then reads each one back as raw bytes and as decoded files. StoredZip stands apart
 * and assembles an archive in memory, using Put16 and Put32 for its fields.
 */
#include "fixture_packs.h"

#include <zlib.h>

#include <cstring>

#include "foundation/buffer.h"
#include "fs/id_allocator.h"
#include "fs/vfile_sys.h"
#include "fuzz_support.h"
#include "kaz.h"
#include "io/kaz_io.h"
#include "platform/file.h"

namespace kaz::fuzz {

namespace {

// Appends the low 16 bits of `v`, lowest byte first. Higher bits are dropped: 0x12345 goes out as
// 45 23.
void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::vector<FixtureFile> FixtureTree(uint8_t filter, uint32_t contentSize) {
  std::vector<FixtureFile> files;
  // Directories come before their contents because WriteFixturePack creates entries in list order.
  files.push_back(FixtureFile{u"\\dir", true, 0, 0, {}});
  files.push_back(FixtureFile{u"\\dir\\sub", true, 0, 0, {}});
  const uint32_t slices[4] = {0, 1000, 4096, contentSize + 1};
  for (uint32_t i = 0; i < 4; ++i) {
    FixtureFile f;
    f.path = (i % 2 == 0 ? u"\\dir\\f" : u"\\dir\\sub\\f") + std::u16string(1, static_cast<char16_t>(u'0' + i));
    f.filter = filter;
    f.sliceSize = filter == 0 ? 0 : slices[i];
    // filter * 16 leaves the low two bits of the seed to i, so f0 to f3 get the four shapes of
    // Content in turn. The sizes step by 37: 1500, 1537, 1574, 1611 for a contentSize of 1500.
    f.content = Content(contentSize + 37 * i, filter * 16 + i);
    files.push_back(f);
  }
  files.push_back(FixtureFile{u"\\plain.txt", false, 0, 0, Content(700, 1)});
  files.push_back(FixtureFile{u"\\empty", false, filter, 0, {}});
  return files;
}

bool WriteFixturePack(const std::u16string& path, uint32_t unitSize, uint64_t dataStart,
                      const std::vector<FixtureFile>& files, const std::vector<std::u16string>& deleteAfter,
                      const uint8_t* uuid) {
  platform::RemoveNativeFile(path);
  // Declared before fs so that they outlive it, since fs is given pointers to both.
  IdAllocator ids, handles;
  VFileSys fs(&ids, &handles, nullptr, nullptr);
  PackCreateParams params;
  std::memset(&params, 0, sizeof params);
  params.unitSize = unitSize;
  params.dataStartLow = static_cast<uint32_t>(dataStart);
  params.dataStartHigh = static_cast<uint32_t>(dataStart >> 32);
  if (fs.CreateAndLoad(path, params) == 0) return false;
  bool ok = true;
  for (const FixtureFile& f : files) {
    // Once ok is false, && skips the remaining creates, and likewise the deletes below.
    ok = ok && fs.CreateFile(f.path, f.directory, f.filter, f.sliceSize);
    if (!ok || f.directory || f.content.empty()) continue;
    Buffer data;
    ok = data.SetBufferSize(static_cast<uint32_t>(f.content.size()));
    if (!ok) break;
    std::memcpy(data.Data(), f.content.data(), f.content.size());
    data.SetSize(static_cast<uint32_t>(f.content.size()));
    ok = fs.WriteFile(f.path, data);
  }
  for (const std::u16string& p : deleteAfter) ok = ok && fs.DeleteFile(p);
  // Unload stands first so that it runs even after a failed step.
  ok = fs.Unload() && ok;
  if (!ok || uuid == nullptr) return ok;
  platform::NativeFile file = platform::OpenNativeFile(path, true, true, kOpenExisting);
  if (file == platform::kNoNativeFile) return false;
  int64_t at = 0;
  uint32_t written = 0;
  // The identity is patched straight into the finished file, which is why this waits until fs has
  // unloaded.
  ok = platform::SeekNativeFile(file, 73, 0, &at) && platform::WriteNativeFile(file, uuid, 16, &written) &&
       written == 16;
  return platform::CloseNativeFile(file) && ok;
}

std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> out, central;
  for (const auto& [name, bytes] : entries) {
    // An empty entry may pass a null pointer here; zlib then returns 0, which is also the CRC of
    // no bytes.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    // Offset of this entry's local header, taken before anything is appended; the central record
    // below repeats it. After a first entry with a 1-byte name and 3 bytes of data, the second
    // starts at 30 + 1 + 3 = 34.
    const uint32_t at = static_cast<uint32_t>(out.size());
    Put32(&out, 0x04034B50);
    Put16(&out, 10);  // version needed
    Put16(&out, 0);   // flags
    Put16(&out, 0);   // stored
    Put16(&out, 0);   // time
    // Month 1 shifted left by 5, plus day 1. Zero would mean month 0 and day 0, which is no valid
    // date.
    Put16(&out, 0x21);  // date
    Put32(&out, crc);
    Put32(&out, static_cast<uint32_t>(bytes.size()));
    Put32(&out, static_cast<uint32_t>(bytes.size()));
    Put16(&out, static_cast<uint32_t>(name.size()));
    Put16(&out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), bytes.begin(), bytes.end());

    Put32(&central, 0x02014B50);
    Put16(&central, 20);
    Put16(&central, 10);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0);
    Put16(&central, 0x21);
    Put32(&central, crc);
    Put32(&central, static_cast<uint32_t>(bytes.size()));
    Put32(&central, static_cast<uint32_t>(bytes.size()));
    Put16(&central, static_cast<uint32_t>(name.size()));
    Put16(&central, 0);  // extra
    Put16(&central, 0);  // comment
    Put16(&central, 0);  // disk
    Put16(&central, 0);  // internal attributes
    Put32(&central, 0);  // external attributes
    Put32(&central, at);
    central.insert(central.end(), name.begin(), name.end());
  }
  // Must be taken before the central directory is appended, as the end record points to its first
  // byte.
  const uint32_t centralAt = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  Put32(&out, 0x06054B50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, static_cast<uint32_t>(entries.size()));
  Put16(&out, static_cast<uint32_t>(entries.size()));
  Put32(&out, static_cast<uint32_t>(central.size()));
  Put32(&out, centralAt);
  Put16(&out, 0);
  return out;
}

}  // namespace kaz::fuzz

#include "pack_reading.h"

namespace kaz::fuzz {

// The two differ only in the last byte. The extern declaration in the header gives this const
// array external linkage.
const uint8_t kFixtureUuid[2][16] = {
    {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x01},
    {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x02}};

// Builds the set on the first call and never frees it, so the reference stays valid until the
// process ends. Any failed step aborts through Fail.
const FixtureSet& Fixtures() {
  static const FixtureSet* set = [] {
    auto* s = new FixtureSet;
    for (int i = 0; i < 2; ++i) {
      const std::string name = "fixture" + std::to_string(i) + ".kaz";
      // Pack 0 has filter 1, 1500 bytes and 512-byte units; pack 1 has filter 2, 2200 bytes and
      // 1024-byte units.
      const std::vector<FixtureFile> tree = FixtureTree(static_cast<uint8_t>(1 + i), 1500 + 700 * i);
      if (!WriteFixturePack(PathIn(name), 512u << i, 0, tree, {u"\\dir\\f0"}, kFixtureUuid[i]))
        Fail("cannot write fixture pack %d", i);
      if (!ReadBytes(NativeIn(name), &s->pack[i])) Fail("cannot read fixture pack %d", i);
      LoadedPack pack(PathIn(name), true, 1u << 20);
      if (!pack.ok()) Fail("fixture pack %d does not load", i);
      // The contents come from the loaded pack, not from `tree`, so the deleted \dir\f0 is not
      // expected among them.
      s->files[i] = ReadAllFiles(pack.fs(), 3);
      s->nameCount[i] = pack.fileCount();
    }
    return s;
  }();
  return *set;
}

}  // namespace kaz::fuzz
