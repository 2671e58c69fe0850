// Writes the seed corpora of the fuzz targets, one subdirectory per target, with the library's
// own writer: packs for every filter and slicing (plain files, inside ZIP archives), recipes of
// the session target for every filter and slicing and for each kind of damage it should meet,
// version-1 packs in every protection mode, sequence and file-set files naming the fixture packs,
// and encoded streams of every filter.
//   kaz_make_seeds DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache/file_sequence.h"
#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "fixture_packs.h"
#include "fuzz_support.h"
#include "io/windows_io.h"
#include "pack/v1_pack_builder.h"
#include "pack_recipe.h"
#include "platform/file.h"

namespace kaz::fuzz {
namespace {

std::string g_out;
int g_written = 0;

void Seed(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string dir = g_out + "/" + target;
  platform::CreateNativeDirectory(platform::FromNativePath(dir));
  if (!WriteBytes(dir + "/" + name, bytes)) Fail("cannot write seed %s/%s", target.c_str(), name.c_str());
  ++g_written;
}

std::vector<uint8_t> Prefixed(uint8_t first, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A pack of FixtureTree(filter) written by the library, with one file deleted.
std::vector<uint8_t> WrittenPack(uint8_t filter, uint32_t unitSize, uint64_t dataStart, uint32_t contentSize) {
  const std::string name = "seed.kaz";
  if (!WriteFixturePack(PathIn(name), unitSize, dataStart, FixtureTree(filter, contentSize), {u"\\dir\\sub\\f1"},
                        nullptr))
    Fail("cannot write a seed pack (filter %u)", filter);
  std::vector<uint8_t> bytes;
  ReadBytes(NativeIn(name), &bytes);
  return bytes;
}

void PackSeeds() {
  static const uint32_t kUnits[2] = {512, 4096};
  static const uint64_t kStarts[2] = {0, 156};
  for (uint8_t filter = 0; filter < 4; ++filter) {
    for (int g = 0; g < 2; ++g) {
      const std::vector<uint8_t> pack = WrittenPack(filter, kUnits[g], kStarts[g], 3000);
      const std::string name = "filter" + std::to_string(filter) + "_unit" + std::to_string(kUnits[g]);
      Seed("pack_load_fuzz", name, pack);
      Seed("zip_pack_fuzz", name + "_wrapped", Prefixed(0, pack));
      Seed("zip_pack_fuzz", name + "_archive", Prefixed(1, StoredZip({{"packs/in.kaz", pack}})));
    }
  }
}

Recipe BaseRecipe(uint8_t filter, uint8_t sliceCode) {
  Recipe r;
  r.unitCode = 0;
  r.dataStartCode = 0;
  r.cacheCode = 1;
  r.chunkCode = 4;
  r.files.push_back(FileSpec{0, 0, 0, 3, 0, 0, 0, 0});                  // \dir
  r.files.push_back(FileSpec{2, filter, sliceCode, 2, 1, 1, 5000, 3});   // \dir\data.bin
  r.files.push_back(FileSpec{1, 0, 0, 0, 0, 0, 700, 1});                 // \a
  r.files.push_back(FileSpec{2, filter, sliceCode, 5, 0, 0, 1800, 2});   // \x.txt
  r.files.push_back(FileSpec{2, filter, 0, 6, 1, 2, 9000, 6});           // \dir\<non-ASCII>.txt
  r.freeBlocks = {1, 3};
  r.ops.push_back(Op{kOpDelete, 2, 0, 0, 0, 0});
  r.ops.push_back(Op{kOpCreateAndFill, 0, filter, sliceCode, 3000, 7});
  r.ops.push_back(Op{kOpCreateAndFill, 1, static_cast<uint8_t>(filter + 1), 4, 6000, 8});
  r.ops.push_back(Op{kOpCreateDirectory, 0, 0, 0, 0, 0});
  r.ops.push_back(Op{kOpCreateEmpty, 1, 0, 0, 0, 0});
  return r;
}

void SessionSeeds() {
  // Every filter of the recipe's files (zlib, LZMA, AES) with every slicing.
  for (uint8_t filter = 0; filter < 3; ++filter) {
    for (uint8_t slice : {0, 1, 3, 4, 5, 6}) {
      Recipe r = BaseRecipe(filter, slice);
      r.unitCode = static_cast<uint8_t>(slice % 4);
      r.cacheCode = slice % 3;
      Seed("pack_session_fuzz", "filter" + std::to_string(filter + 1) + "_slice" + std::to_string(slice),
           SerializeRecipe(r));
    }
  }
  // Damage of the kinds a writable load must not accept blindly. Block indices: 0 is \dir\data.bin's
  // first block, then \a, the first free block, \x.txt, the big file, the second free block.
  struct Damage {
    const char* name;
    std::vector<Edit> edits;
    uint8_t backupCode;
  };
  const std::vector<Damage> damages = {
      {"chain_loops", {Edit{kEditBlock, 0, 0, 1, 0}}, 0},
      {"free_list_into_live_file", {Edit{kEditHeader, 0, 0, 1, 1}}, 0},
      {"free_blocks_overlap", {Edit{kEditBlock, 2, 0, 3, 0x0010}}, 0},
      {"shared_chain", {Edit{kEditEntry, 3, 4, 1, 0}}, 0},
      {"block_after_tables", {Edit{kEditTail, 0, 0, 0, 0}, Edit{kEditEntry, 2, 4, 2, 0}}, 0},
      {"invalid_utf8_name", {Edit{kEditName, 2, 0, 0, 0x41}}, 0},
      {"deleted_invalid_name", {Edit{kEditName, 0, 3, 0, 1}}, 0},
      {"long_name", {Edit{kEditName, 3, 1, 0, 11}}, 0},
      {"long_invalid_name", {Edit{kEditName, 3, 1, 0, 0x100 + 40}}, 0},
      {"long_invalid_deleted_name", {Edit{kEditEntry, 4, 7, 0, 0}, Edit{kEditName, 4, 1, 0, 0x100 + 50}}, 0},
      {"content_size_claim", {Edit{kEditEntry, 2, 1, 0, 0xFFFFFF00u}}, 0},
      {"table_size_claim", {Edit{kEditHeader, 0, 2, 0, 0xFFFFFFF0u}}, 0},
      {"name_table_size_claim", {Edit{kEditHeader, 0, 4, 0, 0xFFFFFFF0u}}, 0},
      {"unsliced_content_size_claim", {Edit{kEditEntry, 5, 1, 0, 0xFFFFFF00u}}, 0},
      {"slice_size_one", {Edit{kEditEntry, 2, 6, 0, 1}}, 0},
      {"repair_from_backup", {}, 1},
      {"incomplete_backup", {}, 2},
      {"no_backup", {}, 3},
      {"backup_table_far_away", {Edit{kEditBackup, 0, 0, 0, 0x10}}, 1},
      {"backup_fdt_size_claim", {Edit{kEditBackup, 0, 1, 0, 0xFFFFFF00u}}, 1},
      {"backup_free_record_into_file", {Edit{kEditBackup, 1, 7, 1, 0}}, 1},
  };
  {
    // A plain file of two blocks whose first block points to itself.
    Recipe r;
    r.files.push_back(FileSpec{1, 0, 0, 0, 0, 0, 700, 1});
    r.files.push_back(FileSpec{1, 0, 0, 1, 0, 1, 300, 5});
    r.edits.push_back(Edit{kEditBlock, 0, 0, 1, 0});
    r.ops.push_back(Op{kOpCreateAndFill, 0, 0, 0, 2000, 9});
    Seed("pack_session_fuzz", "plain_chain_loops", SerializeRecipe(r));
  }
  for (size_t i = 0; i < damages.size(); ++i) {
    const Damage& d = damages[i];
    Recipe r = BaseRecipe(static_cast<uint8_t>(i % 3), 4);
    r.edits = d.edits;
    r.backupCode = d.backupCode;
    Seed("pack_session_fuzz", d.name, SerializeRecipe(r));
  }
}

void V1Seeds() {
  for (uint8_t compression : {0, 1, 2}) {
    for (uint8_t protection : {0, 1, 2}) {
      for (bool wide : {false, true}) {
        v1test::V1Options o;
        o.compression = compression;
        o.protection = protection;
        o.wideNames = wide;
        o.wideScramble = wide;
        o.seedId = static_cast<uint8_t>(compression + protection);
        o.key = "v1-fuzz-key";
        v1test::V1PackBuilder b(o);
        v1test::AddTree(b);
        const uint8_t options = static_cast<uint8_t>((wide ? 1 : 0) | (protection >= 2 ? 2 : 0));
        Seed("v1_upgrade_fuzz",
             "c" + std::to_string(compression) + "_p" + std::to_string(protection) + (wide ? "_wide" : "_narrow"),
             Prefixed(options, b.Build()));
      }
    }
  }
}

// A version-1 pack whose file chain goes on inside one of its own blocks, where a block header
// was planted: each block has the right tag, but the chain overlaps itself.
void V1OverlapSeed() {
  v1test::V1Options o;
  o.compression = 2;
  v1test::V1PackBuilder b(o);
  const v1test::Tree t = v1test::AddTree(b);
  std::vector<uint8_t> pack = b.Build();
  const uint32_t second = b.BlocksOf(t.big).at(1);  // a block of 2 units
  const uint32_t inside = second + o.unitSize;
  v1test::Set32(&pack, second + 8, inside);
  std::memcpy(&pack[inside], "daeh", 4);
  v1test::Set32(&pack, inside + 4, 1);
  v1test::Set32(&pack, inside + 8, 0);
  Seed("v1_upgrade_fuzz", "chain_overlaps_itself", Prefixed(0, pack));
}

// Sequence and file-set files naming the fixture packs' files, written by FileSequence.
void SequenceSeeds() {
  const FixtureSet& fixtures = Fixtures();
  WindowsIO io;
  for (int variant = 0; variant < 4; ++variant) {
    FileSequence seq;
    PackUuid uuid[2];
    for (int i = 0; i < 2; ++i) std::memcpy(uuid[i].data(), kFixtureUuid[i], 16);
    for (uint32_t k = 0; k < 12; ++k) {
      const int pack = variant == 0 ? 0 : static_cast<int>((k + variant) % 2);
      seq.AddAccess(uuid[pack], (k * (variant + 1)) % (fixtures.nameCount[pack] + (variant == 3 ? 3 : 0)));
    }
    for (bool sorted : {true, false}) {
      if (!seq.WriteFile(io, PathIn("seed.seq"), sorted)) Fail("cannot write a sequence file");
      std::vector<uint8_t> bytes;
      ReadBytes(NativeIn("seed.seq"), &bytes);
      const std::string name = "v" + std::to_string(variant) + (sorted ? "_sorted" : "_unsorted");
      Seed("sequence_kaz_fuzz", name, bytes);
      Seed("file_set_fuzz", name, bytes);
    }
  }
  Seed("file_set_fuzz", "empty_set", {'D', 'A', 'T', 'A'});
}

void FilterSeeds() {
  const std::vector<uint8_t> content = Content(3000, 7);
  Buffer in;
  in.SetBufferSize(static_cast<uint32_t>(content.size()));
  std::memcpy(in.Data(), content.data(), content.size());
  in.SetSize(static_cast<uint32_t>(content.size()));
  ZlibFilter zlib;
  LZMAFilter lzma;
  AESFilter aes;
  static const uint8_t kKey[] = "fuzzing key";
  aes.SetKey(kKey, sizeof kKey - 1);
  CoderFilter coder;
  CoderFilterW coderW;
  coder.SetSeedID(0x0B % 5);
  coderW.SetSeedID(0x0B % 5);
  IRWFilter* filters[5] = {&zlib, &lzma, &aes, &coder, &coderW};
  for (int i = 0; i < 5; ++i) {
    Buffer out;
    if (!filters[i]->Encode(in, out)) Fail("filter %d does not encode", i);
    // Byte 0 picks the filter, bytes 1 and 2 the expected size (3000 = 0x0BB8).
    std::vector<uint8_t> seed{static_cast<uint8_t>(i), 0x0B, 0xB8};
    seed.insert(seed.end(), out.Data(), out.Data() + out.Size());
    Seed("filter_decode_fuzz", "filter" + std::to_string(i), seed);
  }
}

}  // namespace
}  // namespace kaz::fuzz

int main(int argc, char** argv) {
  using namespace kaz::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
    return 2;
  }
  QuietLog();
  g_out = argv[1];
  kaz::platform::CreateNativeDirectory(kaz::platform::FromNativePath(g_out));
  PackSeeds();
  SessionSeeds();
  V1Seeds();
  V1OverlapSeed();
  SequenceSeeds();
  FilterSeeds();
  std::printf("%d seeds written to %s\n", g_written, g_out.c_str());
  return 0;
}
