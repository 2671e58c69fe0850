// VFileSys driven directly: the open-file table, keys, listing, statistics and edge cases.
#include "fs/vfile_sys_fixture.h"
#include "support/host_text.h"

namespace kaz {
namespace {

using namespace vfstest;

// ---------------------------------------------------------------------------------------------
// Edge cases of the pack file system.

TEST_F(VFileSysTest, FilteredFileNeverFilledReadsAsEmpty) {
  // Both files are created with a filter but get no WriteFile, so there is no stored data to
  // decode; reading them must succeed with zero bytes instead of failing in the filter.
  VFileSys& writer = CreatePack();
  ASSERT_TRUE(writer.CreateFile(u"\\empty_zlib", false, 1, 0));
  ASSERT_TRUE(writer.CreateFile(u"\\empty_aes_sliced", false, 3, 4096));
  for (int pass = 0; pass < 2; ++pass) {
    // In the second pass the comma operator unmounts first and then binds fs to the fresh mount,
    // so the unfilled state must also survive a reload. From then on writer is not used.
    VFileSys& fs = pass == 0 ? writer : (UnmountAll(), Mount(true));
    for (const char16_t* path : {u"\\empty_zlib", u"\\empty_aes_sliced"}) {
      EXPECT_EQ(fs.GetFileSize(path), 0u);
      const uint32_t h = fs.OpenFile(path);
      ASSERT_NE(h, 0u);
      // Both start values are markers: read must be overwritten with 0, while byte must keep 0x5A
      // because nothing was delivered.
      uint8_t byte = 0x5A;
      uint32_t read = 99;
      EXPECT_TRUE(fs.ReadFile(h, &byte, 1, &read));
      EXPECT_EQ(read, 0u);
      EXPECT_EQ(byte, 0x5A);
      EXPECT_EQ(fs.SeekFile(h, 0, kFromEnd), 0);
      EXPECT_TRUE(fs.CloseFile(h));
    }
  }
}

// The slice count is size / slice rounded up: 3 * 4096 + 1 bytes in slices of 4096 give 4, the
// last holding one byte. The stored form is a table of 32-bit lengths, one per slice, followed by
// the slices themselves, and the test checks it piece by piece before reading the content back.
TEST_F(VFileSysTest, SliceCountFollowsContentAndSliceSize) {
  struct Case {
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
    uint32_t slices;
  };
  const Case cases[] = {
      {1, 4096, 3 * 4096, 3}, {1, 4096, 3 * 4096 - 1, 3}, {1, 4096, 3 * 4096 + 1, 4},
      {2, 1000, 5000, 5},     {2, 1000, 4999, 5},         {3, 65536, 65536, 1},
      {3, 65536, 65535, 1},   {3, 65536, 65537, 2},       {1, 1, 3, 3},
  };
  VFileSys& writer = CreatePack();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::u16string path = u"\\s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    const auto content = Content(c.size, static_cast<uint32_t>(i));
    AddFile(writer, path, c.filter, c.slice, content);
    Buffer stored;
    uint32_t contentSize = 0;
    ASSERT_TRUE(writer.ReadStoredData(path, &stored, &contentSize));
    EXPECT_EQ(contentSize, c.size);
    ASSERT_GE(stored.Size(), 4 * c.slices) << i;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < c.slices; ++k) {
      const uint32_t length = LoadU32(stored.Data() + 4 * k);
      EXPECT_GT(length, 0u);
      // The AES form of a slice fixes its length: 16 * ceil(n / 16) + 1.
      if (c.filter == 3) {
        // n is the content of slice k, shorter for the last one if the size is no multiple. With
        // 65537 bytes in slices of 65536, slice 1 holds 1 byte and takes 16 * 1 + 1 = 17 stored
        // bytes.
        const uint32_t n = std::min(c.slice, c.size - k * c.slice);
        EXPECT_EQ(length, 16 * ((n + 15) / 16) + 1) << i << " slice " << k;
      }
      sum += length;
    }
    EXPECT_EQ(stored.Size(), 4ull * c.slices + sum) << i;
    EXPECT_EQ(ReadAll(writer, path), content) << i;
  }
  UnmountAll();
  VFileSys& reader = Mount(true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::u16string path = u"\\s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    EXPECT_EQ(ReadAll(reader, path), Content(cases[i].size, static_cast<uint32_t>(i))) << i;
  }
}

// Without slices there is no length table, so the stored size is that of a single AES form: 16
// bytes give 17 and 17 bytes give 33. An exact multiple of 16 gets no extra block.
TEST_F(VFileSysTest, UnslicedAesStoredSizeIsWholeBlocksPlusOne) {
  VFileSys& writer = CreatePack();
  for (uint32_t n : {1u, 15u, 16u, 17u, 4096u, 5001u}) {
    const std::u16string path = u"\\aes" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + n % 26));
    AddFile(writer, path, 3, 0, Content(n, n));
    const FileEntry* entry = writer.EngineForTesting().FindEntry(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->storedSize, 16 * ((n + 15) / 16) + 1) << n;
    EXPECT_EQ(entry->contentSize, n);
    EXPECT_EQ(ReadAll(writer, path), Content(n, n)) << n;
  }
}

// DeleteFile succeeds while a handle is open and leaves that handle in the table. What needs the
// file's entry (reading, the size, seeking from the end) then fails with NotFound, while seeking
// from the current position and closing still work.
TEST_F(VFileSysTest, HandleOfADeletedFile) {
  VFileSys& fs = CreatePack();
  AddFile(fs, u"\\gone", 1, 4096, Content(9000, 3));
  const uint32_t h = fs.OpenFile(u"\\gone");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(fs.SeekFile(h, 100, kFromStart), 100);
  ASSERT_TRUE(fs.DeleteFile(u"\\gone"));
  SetLastErrorCode(0);
  EXPECT_EQ(fs.SeekFile(h, 0, kFromEnd), -1);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  // Other origins do not need the entry.
  EXPECT_EQ(fs.SeekFile(h, 5, kFromCurrent), 105);
  uint8_t buf[16];
  uint32_t read = 7;
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.ReadFile(h, buf, sizeof(buf), &read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  SetLastErrorCode(0);
  EXPECT_EQ(fs.GetFileSize(h), kInvalidFileSize);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  EXPECT_TRUE(fs.CloseFile(h));
}

TEST_F(VFileSysTest, OpenFileTableAndItsCodes) {
  VFileSys& fs = CreatePack();
  ASSERT_TRUE(fs.CreateFile(u"\\dir", true, 0, 0));
  AddFile(fs, u"\\dir\\f", 0, 0, Content(100, 1));
  struct Case {
    const char16_t* path;
    int32_t code;
  };
  for (const Case& c :
       {Case{u"\\missing", NotFound}, Case{u"\\dir", IsDirectory}, Case{u"\\", IsDirectory}}) {
    // The code is cleared before the call, so the value checked afterwards cannot be left over
    // from an earlier failure.
    SetLastErrorCode(0);
    EXPECT_EQ(fs.OpenFile(c.path), 0u);
    EXPECT_EQ(GetLastErrorCode(), c.code);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.GetFileSize(std::u16string(c.path)), kInvalidFileSize);
    EXPECT_EQ(GetLastErrorCode(), c.code);
  }
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.WriteFile(u"\\dir", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), IsDirectory);
  // No reset is needed here: the code still holds IsDirectory, so NotFound must come from this
  // call. The AlreadyAllocated check below relies on the same difference.
  EXPECT_FALSE(fs.WriteFile(u"\\nothing", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  // Written once.
  EXPECT_FALSE(fs.WriteFile(u"\\dir\\f", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), AlreadyAllocated);
  // A filter type the pack has no filter for.
  ASSERT_TRUE(fs.CreateFile(u"\\odd", false, 9, 0));
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.WriteFile(u"\\odd", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), NoSuchFilter);

  // Open twice (two positions), close with the codes of a handle not open here.
  const uint32_t a = fs.OpenFile(u"\\dir\\F");
  const uint32_t b = fs.OpenFile(u"\\dir\\f");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // 50 bytes are asked for at 90 in a 100-byte file, so 10 come back and a stands at 100. The
  // position of b stays 0.
  EXPECT_EQ(ReadAt(fs, a, 90, 50).size(), 10u);
  EXPECT_EQ(fs.SeekFile(b, 0, kFromCurrent), 0);
  EXPECT_EQ(fs.SeekFile(a, -200, kFromEnd), -1);
  EXPECT_EQ(fs.SeekFile(a, 0, kFromCurrent), 100);
  // Origin 7 counts like the start: from the current position or the end, 500 would give 600.
  // Standing beyond the end is allowed, and reading there succeeds with 0 bytes.
  EXPECT_EQ(fs.SeekFile(a, 500, 7), 500);
  uint8_t byte;
  uint32_t read = 5;
  EXPECT_TRUE(fs.ReadFile(a, &byte, 1, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(fs.CloseFile(a));
  for (uint32_t bad : {a, 0u, 999u}) {
    SetLastErrorCode(0);
    EXPECT_FALSE(fs.CloseFile(bad));
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_FALSE(fs.ReadFile(bad, &byte, 1, &read));
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.SeekFile(bad, 0, kFromStart), -1);
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.GetFileSize(bad), kInvalidFileSize);
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  }
  // Unload gives every handle back: the allocator hands out the lowest again.
  EXPECT_TRUE(fs.Unload());
  // b was still open, so Unload itself must have returned its number to the allocator.
  EXPECT_EQ(handles_.Allocate(), 1u);
}

TEST_F(VFileSysTest, ListingAndInformation) {
  VFileSys& fs = CreatePack();
  ASSERT_TRUE(fs.CreateFile(u"\\dir", true, 0, 0));
  AddFile(fs, u"\\dir\\b", 2, 4096, Content(5000, 1));
  AddFile(fs, u"\\dir\\a", 0, 0, Content(10, 2));
  ASSERT_TRUE(fs.CreateFile(u"\\dir\\c", true, 0, 0));
  FileInfo info;
  IFileIterator* it = fs.FindFirstChild(u"\\dir", &info);
  ASSERT_NE(it, nullptr);
  std::vector<std::pair<std::u16string, uint32_t>> seen;
  do {
    seen.emplace_back(support::FromHost(info.name), info.size);
  } while (fs.FindNextChild(it, &info));
  EXPECT_TRUE(fs.FindClose(it));
  // Creation order was b, a, c, but the listing comes sorted by name. The sizes are content sizes,
  // 5000 for the filtered b, and 0 for a directory.
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, uint32_t>>{
                      {u"a", 10}, {u"b", 5000}, {u"c", 0}}));
  // An empty directory and a path that does not exist both give a null iterator. Null may also be
  // passed on: FindNextChild then returns false and FindClose true.
  EXPECT_EQ(fs.FindFirstChild(u"\\dir\\c", &info), nullptr);
  EXPECT_EQ(fs.FindFirstChild(u"\\none", &info), nullptr);
  EXPECT_FALSE(fs.FindNextChild(nullptr, &info));
  EXPECT_TRUE(fs.FindClose(nullptr));

  ASSERT_TRUE(fs.GetFileInfo(u"\\dir\\b", &info));
  EXPECT_EQ(support::FromHost(info.name), u"b");
  EXPECT_EQ(info.size, 5000u);
  EXPECT_EQ(info.attributes, 0x800u);
  EXPECT_EQ(info.filterType, 2u);
  EXPECT_EQ(info.sliceSize, 4096u);
  ASSERT_TRUE(fs.GetFileInfo(u"\\", &info));
  EXPECT_EQ(support::FromHost(info.name), u"");
  EXPECT_EQ(info.attributes, 0x10u);
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.GetFileInfo(u"\\zz", &info));
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  EXPECT_TRUE(fs.FileExists(u"\\DIR\\C"));
  EXPECT_FALSE(fs.FileExists(u"\\dir\\d"));
  EXPECT_EQ(fs.GetType(), kPackFileSys);
}

// Works on one pack file throughout: rejected loads first, then UpdateKey with the same key, with
// a new one and with none. Each stage relies on the key that the stage before left in the pack, so
// the order matters.
TEST_F(VFileSysTest, KeysOfLoadAndUpdateKey) {
  struct Item {
    const char16_t* path;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
  };
  // One file with filter 1, one AES file stored whole and one in slices, since a key change has to
  // encrypt both AES forms again.
  const Item items[] = {{u"\\z", 1, 0, 3000}, {u"\\a", 3, 0, 3001}, {u"\\s", 3, 1024, 5000}};
  auto checkAll = [&](VFileSys& fs) {
    for (const Item& item : items)
      EXPECT_EQ(ReadAll(fs, item.path), Content(item.size, item.slice + item.size));
  };
  {
    VFileSys& fs = CreatePack();
    for (const Item& item : items)
      AddFile(fs, item.path, item.filter, item.slice, Content(item.size, item.slice + item.size));
  }
  UnmountAll();
  const std::vector<uint8_t> before = support::ReadWholeFile(pack_);

  // A 33-byte key is refused before anything is opened; no ID is used up.
  const std::string longKey(33, 'k');
  auto fs = NewFs();
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, reinterpret_cast<const uint8_t*>(longKey.data()), 33, false, nullptr),
            0u);
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_FALSE(fs->IsLoaded());
  // Next shows the ID that would be handed out without taking it, which is why it can be asked
  // again below with the same result.
  EXPECT_EQ(fsIds_.Next(), 1u);
  // A wrong key and an empty path.
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, reinterpret_cast<const uint8_t*>("other"), 5, true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  EXPECT_FALSE(fs->IsLoaded());
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(u"", KeyBytes(), KeyLength(), true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_EQ(fsIds_.Next(), 1u);

  // The key in use: true, and the pack is left as it was.
  uint32_t count = 0;
  const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), false, &count);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(count, 4u);  // the root and three files
  EXPECT_TRUE(fs->UpdateKey(KeyBytes(), KeyLength()));
  EXPECT_TRUE(fs->Unload());
  EXPECT_EQ(support::ReadWholeFile(pack_), before);
  EXPECT_EQ(fsIds_.Next(), 1u);

  // A new key: the old one no longer opens the pack, the new one does, and every file reads,
  // the AES-filtered ones too (they are encrypted again under the new key).
  ASSERT_NE(fs->Load(pack_, KeyBytes(), KeyLength(), false, nullptr), 0u);
  EXPECT_TRUE(fs->UpdateKey(reinterpret_cast<const uint8_t*>("fresh"), 5));
  checkAll(*fs);
  EXPECT_TRUE(fs->Unload());
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, KeyBytes(), KeyLength(), true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  ASSERT_NE(fs->Load(pack_, reinterpret_cast<const uint8_t*>("fresh"), 5, true, nullptr), 0u);
  checkAll(*fs);
  EXPECT_TRUE(fs->Unload());

  // No key means the built-in default, for UpdateKey as for Load.
  ASSERT_NE(fs->Load(pack_, reinterpret_cast<const uint8_t*>("fresh"), 5, false, nullptr), 0u);
  EXPECT_TRUE(fs->UpdateKey(nullptr, 0));
  EXPECT_TRUE(fs->Unload());
  const std::vector<uint8_t> defaulted = support::ReadWholeFile(pack_);
  ASSERT_NE(fs->Load(pack_, nullptr, 0, false, nullptr), 0u);
  // The pack is already under the default key, so giving none again must count as the key in use
  // and leave the file byte for byte the same.
  EXPECT_TRUE(fs->UpdateKey(nullptr, 0));
  EXPECT_TRUE(fs->Unload());
  EXPECT_EQ(support::ReadWholeFile(pack_), defaulted);
  ASSERT_NE(fs->Load(pack_, nullptr, 0, true, nullptr), 0u);
  checkAll(*fs);
}

TEST_F(VFileSysTest, CreateAndLoadSubstitutesDefaults) {
  PackCreateParams params{};
  // Just the unit size is given. The other parameters stay zero, so whatever else the pack needs
  // has to come from defaults.
  params.unitSize = 1024;
  auto fs = NewFs();
  const uint32_t id = fs->CreateAndLoad(pack_, params);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(fs->IsLoaded());
  EXPECT_TRUE(fs->FileExists(u"\\"));
  EXPECT_EQ(fs->EngineForTesting().Header().dataStart, 4096u);
  EXPECT_EQ(fs->EngineForTesting().Header().unitSize, 1024u);
  AddFile(*fs, u"\\x", 3, 100, Content(1000, 1));
  EXPECT_TRUE(fs->Unload());
  // No key given: the built-in default opens it.
  ASSERT_NE(fs->Load(pack_, nullptr, 0, true, nullptr), 0u);
  EXPECT_EQ(ReadAll(*fs, u"\\x"), Content(1000, 1));
  EXPECT_TRUE(fs->Unload());
  // An existing file is not overwritten.
  SetLastErrorCode(0);
  EXPECT_EQ(fs->CreateAndLoad(pack_, params), 0u);
  EXPECT_EQ(GetLastErrorCode(), AlreadyExists);
  EXPECT_FALSE(fs->IsLoaded());
}

TEST_F(VFileSysTest, ReadStatistics) {
  {
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\p", 0, 0, Content(1000, 1));
    AddFile(fs, u"\\z", 1, 4096, Content(20000, 2));
  }
  UnmountAll();
  stats_.Reset();
  VFileSys& fs = Mount(true);
  // How small the filtered file becomes is not fixed by the test, so its stored size is taken from
  // the entry. storedBytesOpened adds stored sizes at open, not content sizes.
  const uint32_t storedZ = fs.EngineForTesting().FindEntry(u"\\z")->storedSize;
  const uint32_t p = fs.OpenFile(u"\\p");
  const uint32_t z = fs.OpenFile(u"\\z");
  EXPECT_EQ(fs.OpenFile(u"\\none"), 0u);
  EXPECT_EQ(stats_.filesOpened, 2u);
  EXPECT_EQ(stats_.storedBytesOpened, 1000u + storedZ);
  EXPECT_EQ(stats_.bytesRead, 0u);
  ReadAt(fs, p, 900, 500);     // 100 bytes
  // Bytes 4000 to 13999 touch slices 0 to 3 of 4096 bytes each; bytesRead must grow by the 10000
  // delivered, not by the 16384 those slices hold.
  ReadAt(fs, z, 4000, 10000);  // crosses slices
  ReadAt(fs, z, 30000, 10);    // past the end: 0 bytes, still counted as a read
  uint8_t byte;
  uint32_t read = 0;
  EXPECT_FALSE(fs.ReadFile(12345, &byte, 1, &read));  // not counted
  EXPECT_EQ(stats_.bytesRead, 100u + 10000u);
  EXPECT_EQ(stats_.filesOpened, 2u);
  // A read-only pack's files cannot be created or written.
  EXPECT_FALSE(fs.CreateFile(u"\\new", false, 0, 0));
  EXPECT_EQ(GetLastErrorCode(), ReadOnlyRoot);
}

TEST_F(VFileSysTest, ReadClockTicksAreTheTimeSpentReading) {
  // A writable pack caches nothing: every read of the unsliced file decodes all of it.
  VFileSys& fs = CreatePack();
  const auto content = Content(1u << 20, 3);
  AddFile(fs, u"\\z", 1, 0, content);
  const uint32_t h = fs.OpenFile(u"\\z");
  ASSERT_NE(h, 0u);
  stats_.Reset();
  std::vector<uint8_t> dest(content.size());
  const uint32_t started = platform::MonotonicClockMs();
  uint32_t reads = 0;
  while (platform::MonotonicClockMs() - started < 200 && reads < 100000) {
    uint32_t read = 0;
    // The previous read left the position at the end; without going back, the next one would
    // deliver 0 bytes and have nothing to decode.
    ASSERT_EQ(fs.SeekFile(h, 0, kFromStart), 0);
    ASSERT_TRUE(fs.ReadFile(h, dest.data(), static_cast<uint32_t>(dest.size()), &read));
    ++reads;
  }
  const uint32_t spent = platform::MonotonicClockMs() - started;
  EXPECT_EQ(dest, content);
  // Nearly all of the time went into the reads; each read's ticks are cut to whole ones.
  EXPECT_GT(stats_.readClockTicks, spent / 2) << reads << " reads";
  // The sum cannot exceed spent, which also covers the seeks and the loop itself. The lower bound
  // of half fits the cutting: a read of 1.9 ticks still counts as 1. Reads under one tick would
  // add nothing, so the content must be large enough to take longer.
  EXPECT_LE(stats_.readClockTicks, spent);
}

}  // namespace
}  // namespace kaz
