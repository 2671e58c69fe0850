// Content written in pieces: the stored bytes a one-shot write stores, in the same blocks;
// misuse and unfinished writers leave the file without content and the space free.
#include "fs/content_writer.h"
#include "vfile_sys_fixture.h"

namespace kaz::vfstest {
namespace {

// The stored form as each filter encodes it: whole, or a table of slice sizes and the slices,
// every slice encoded on its own.
std::vector<uint8_t> Reference(VFileSys& fs, uint8_t filterType, uint32_t slice, const std::vector<uint8_t>& content) {
  if (filterType == kFilterNone) return content;
  IRWFilter* filter = fs.EncodingFilter(filterType);
  EXPECT_NE(nullptr, filter);
  if (filter == nullptr) return {};
  if (slice == 0) {
    Buffer stored;
    EXPECT_TRUE(filter->Encode(Held(content).buffer, stored));
    return std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size());
  }
  std::vector<Buffer> slices((content.size() + slice - 1) / slice);
  for (size_t i = 0; i < slices.size(); ++i) {
    const size_t at = i * slice;
    const size_t n = std::min<size_t>(slice, content.size() - at);
    Held input(std::vector<uint8_t>(content.begin() + at, content.begin() + at + n));
    EXPECT_TRUE(filter->Encode(input.buffer, slices[i]));
  }
  Buffer joined;
  EXPECT_TRUE(VFileSys::JoinSlices(slices, &joined));
  return std::vector<uint8_t>(joined.Data(), joined.Data() + joined.Size());
}

std::u16string Number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

std::vector<uint8_t> Stored(VFileSys& fs, const std::u16string& path, uint32_t* contentSize) {
  Buffer stored;
  EXPECT_TRUE(fs.ReadStoredData(path, &stored, contentSize));
  return std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size());
}

// Sets the size from which unsliced LZMA files are encoded as they arrive, for its lifetime.
struct StreamedLzmaSize {
  explicit StreamedLzmaSize(uint32_t size) { VFileSys::SetStreamedLzmaSizeForTesting(size); }
  ~StreamedLzmaSize() { VFileSys::SetStreamedLzmaSizeForTesting(0); }
};

TEST_F(VFileSysTest, ContentInPiecesIsStoredAsAOneShotWriteStoresIt) {
  // An unsliced LZMA file is gathered whole below a size, and encoded as it arrives from it on.
  struct Case {
    uint8_t filter;
    uint32_t slice;
    uint32_t streamedLzmaSize = 0;
  } cases[] = {{kFilterNone, 0}, {kFilterZlib, 4096}, {kFilterLzma, 8192}, {kFilterAes, 4096}, {kFilterZlib, 0}, {kFilterLzma, 0},
               {kFilterAes, 0}, {kFilterLzma, 0, 4096}};
  const uint32_t sizes[] = {1, 4095, 4096, 4097, 30000, 150001};
  VFileSys& fs = CreatePack();
  // A free block in front, so the writes split and cross blocks.
  AddFile(fs, u"\\gap", kFilterNone, 0, Content(3000, 1));
  AddFile(fs, u"\\keep", kFilterNone, 0, Content(10, 2));
  ASSERT_TRUE(fs.DeleteFile(u"\\gap"));
  int n = 0;
  for (const Case& c : cases) {
    const StreamedLzmaSize streamed(c.streamedLzmaSize);
    for (uint32_t size : sizes) {
      const std::vector<uint8_t> content = Content(size, size + c.filter);
      const std::vector<uint8_t> expected = Reference(fs, c.filter, c.slice, content);
      const std::u16string whole = u"\\w" + Number(n);
      AddFile(fs, whole, c.filter, c.slice, content);
      uint32_t contentSize = 0;
      EXPECT_EQ(expected, Stored(fs, whole, &contentSize)) << int(c.filter) << " " << c.slice << " " << size;
      const uint32_t pieces[] = {1000u, 4096u, 5000u, size};
      for (size_t j = 0; j < 4; ++j) {
        const uint32_t piece = pieces[j];
        const std::u16string path = u"\\p" + Number(n) + u"-" + Number(static_cast<int>(j));
        ASSERT_TRUE(fs.CreateFile(path, false, c.filter, c.slice));
        std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(path, size);
        ASSERT_NE(nullptr, writer) << GetLastErrorCode();
        for (uint32_t at = 0; at < size; at += piece) {
          ASSERT_TRUE(writer->Append(content.data() + at, std::min(piece, size - at))) << GetLastErrorCode();
        }
        ASSERT_TRUE(writer->Finish()) << GetLastErrorCode();
        EXPECT_EQ(expected, Stored(fs, path, &contentSize)) << int(c.filter) << " " << c.slice << " " << size << " " << piece;
        EXPECT_EQ(size, contentSize);
        EXPECT_EQ(content, ReadAll(fs, path));
      }
      ++n;
    }
  }
  EXPECT_EQ(Content(10, 2), ReadAll(fs, u"\\keep"));
}

TEST_F(VFileSysTest, AContentWriterThatDoesNotFinishLeavesTheFileEmpty) {
  using Misuse = std::function<void(ContentWriter&, const std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Misuse misuse;
  } cases[] = {
      {"destroyed half-way", [](ContentWriter& w, const std::vector<uint8_t>& c) { ASSERT_TRUE(w.Append(c.data(), 5000)); }},
      {"more than announced",
       [](ContentWriter& w, const std::vector<uint8_t>& c) {
         ASSERT_TRUE(w.Append(c.data(), 9000));
         EXPECT_FALSE(w.Append(c.data(), 2000));
         EXPECT_EQ(InvalidArgument, GetLastErrorCode());
         EXPECT_FALSE(w.Finish());
       }},
      {"fewer than announced",
       [](ContentWriter& w, const std::vector<uint8_t>& c) {
         ASSERT_TRUE(w.Append(c.data(), 9000));
         EXPECT_FALSE(w.Finish());
         EXPECT_EQ(InvalidArgument, GetLastErrorCode());
         EXPECT_FALSE(w.Append(c.data() + 9000, 1000));  // the writer is done with
       }},
  };
  const struct {
    uint8_t filter;
    uint32_t slice;
  } filters[] = {{kFilterNone, 0}, {kFilterZlib, 4096}, {kFilterAes, 4096}, {kFilterZlib, 0}, {kFilterAes, 0},
                 {kFilterLzma, 0}};
  const StreamedLzmaSize streamed(4096);  // the unsliced LZMA file is encoded as it arrives
  const std::vector<uint8_t> content = Content(10000, 3);
  VFileSys& fs = CreatePack();
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& [filter, slice] : filters) {
      const std::u16string path = u"\\f" + Number(n++);
      ASSERT_TRUE(fs.CreateFile(path, false, filter, slice));
      const uint64_t end = fs.EngineForTesting().Header().fdtOffset;
      {
        std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(path, 10000);
        ASSERT_NE(nullptr, writer);
        c.misuse(*writer, content);
      }
      EXPECT_EQ(0u, fs.GetFileSize(path)) << c.name << " " << int(filter) << "/" << slice;
      EXPECT_EQ(end, fs.EngineForTesting().Header().fdtOffset) << c.name << " " << int(filter) << "/" << slice;
      ASSERT_TRUE(fs.WriteFile(path, Held(content).buffer));  // the file can still be given its content
      EXPECT_EQ(content, ReadAll(fs, path)) << c.name << " " << int(filter) << "/" << slice;
    }
  }
  ASSERT_TRUE(fs.CreateFile(u"\\d", true, 0, 0));
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\d", 1));
  EXPECT_EQ(IsDirectory, GetLastErrorCode());
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\none", 1));
  EXPECT_EQ(NotFound, GetLastErrorCode());
  EXPECT_EQ(nullptr, fs.OpenContentWriter(u"\\f0", 1));  // holds data
  EXPECT_EQ(AlreadyAllocated, GetLastErrorCode());
}

TEST_F(VFileSysTest, StoredBytesCopiedInPiecesBetweenPacks) {
  VFileSys& from = CreatePack();
  const std::vector<uint8_t> big = Content(3u << 20, 9);  // several pieces
  AddFile(from, u"\\z", kFilterZlib, 65536, big);
  AddFile(from, u"\\p", kFilterNone, 0, Content(70000, 4));
  AddFile(from, u"\\e", kFilterNone, 0, {});
  pack_ = dir_ / u"copy.kaz";
  VFileSys& to = CreatePack();
  for (const char16_t* path : {u"\\z", u"\\p", u"\\e"}) {
    ASSERT_TRUE(to.CreateFile(path, false, 0, 0));
    ASSERT_TRUE(to.CopyStoredData(from, path, path)) << GetLastErrorCode();
    uint32_t a = 0, b = 0;
    EXPECT_EQ(Stored(from, path, &a), Stored(to, path, &b));
    EXPECT_EQ(a, b);
  }
  // Within one pack too.
  ASSERT_TRUE(from.CreateFile(u"\\z2", false, 0, 0));
  ASSERT_TRUE(from.CopyStoredData(from, u"\\z", u"\\z2"));
  uint32_t a = 0, b = 0;
  EXPECT_EQ(Stored(from, u"\\z", &a), Stored(from, u"\\z2", &b));
  EXPECT_FALSE(to.CopyStoredData(from, u"\\none", u"\\p"));
  EXPECT_EQ(NotFound, GetLastErrorCode());
}

}  // namespace
}  // namespace kaz::vfstest
