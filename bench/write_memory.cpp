// Peak memory and throughput of writing one large file into a pack, one case per process:
//   kaz_bench_write_memory make <dir> <MiB>            writes <dir>/src/big.bin
//   kaz_bench_write_memory copy <dir> <packType>       CopyFiles of it into a new pack
//   kaz_bench_write_memory fill <dir> <filter> <MiB> [whole]
//                                                      FillFile of a host buffer, sliced at 4 MiB
//                                                      (unsliced with "whole")
//   kaz_bench_write_memory rekey <dir> 0               UpdateKey of <dir>/fill.kaz (default key)
//   kaz_bench_write_memory extract <dir> 0             CopyFiles of <dir>/copy.kaz into <dir>/out
//   kaz_bench_write_memory v1 <dir> <MiB>              writes <dir>/v1.kaz, a version-1 pack holding
//                                                      one zlib file of <MiB> MiB (for `kaz upgrade`)
// Prints the seconds taken, MiB/s and the process's peak resident size (getrusage) in MiB. The
// fill case's figure includes the host's own buffer.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "kaz.h"
#include "pack/v1_pack_builder.h"

namespace {

const KAZ_WCHAR* W(const std::u16string& s) { return reinterpret_cast<const KAZ_WCHAR*>(s.c_str()); }
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Text-like runs and random bytes in turn, 64 KiB each: compressible by about half.
void Fill(uint8_t* out, size_t n, uint64_t at) {
  std::mt19937 rng(static_cast<uint32_t>(at >> 16));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = at + i;
    out[i] = (p >> 16) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("level mesh actor "[p % 17]);
  }
}

long PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

uint32_t NewPack(kaz::KAZHelper& root, const std::string& path, uint8_t packType) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  PackCreateParams params{};
  params.unitSize = 512;
  params.packType = packType;
  return root.CreateKAZFile(W(U16(path)), &params, W(u"\\pack"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s make|copy|fill <dir> <arg> [MiB]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const int arg = std::atoi(argv[3]);
  if (mode == "make") {
    std::filesystem::create_directories(dir + "/src");
    std::ofstream out(dir + "/src/big.bin", std::ios::binary);
    std::vector<uint8_t> piece(4u << 20);
    for (uint64_t at = 0; at < (static_cast<uint64_t>(arg) << 20); at += piece.size()) {
      Fill(piece.data(), piece.size(), at);
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    return out ? 0 : 1;
  }
  if (mode == "v1") {
    std::vector<uint8_t> content(static_cast<size_t>(arg) << 20);
    Fill(content.data(), content.size(), 0);
    kaz::v1test::V1PackBuilder builder;
    const int data = builder.AddDirectory(u"data");
    builder.AddFile(u"big.bin", data, std::move(content));
    const std::vector<uint8_t> pack = builder.Build();
    std::ofstream out(dir + "/v1.kaz", std::ios::binary);
    out.write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    return out ? 0 : 1;
  }
  kaz::KAZHelper root;
  root.Init(0);
  uint64_t bytes = 0;
  bool ok = false;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "copy") {
    bytes = std::filesystem::file_size(dir + "/src/big.bin");
    const uint32_t native = root.Mount(W(U16(dir + "/src")), W(u"\\native"), nullptr, 0, true);
    const uint32_t pack = NewPack(root, dir + "/copy.kaz", static_cast<uint8_t>(arg));
    ok = native != 0 && pack != 0 && root.CopyFiles(native, W(u"\\"), pack, W(u"\\"), nullptr) && root.Unmount(pack);
  } else if (mode == "rekey") {
    const uint32_t pack = root.Mount(W(U16(dir + "/fill.kaz")), W(u"\\pack"), nullptr, 0, false);
    bytes = std::filesystem::file_size(dir + "/fill.kaz");
    const uint8_t key[] = "another bench key";
    ok = pack != 0 && root.UpdateKey(pack, key, sizeof key - 1) && root.Unmount(pack);
  } else if (mode == "extract") {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/out", ec);
    std::filesystem::create_directories(dir + "/out");
    bytes = std::filesystem::file_size(dir + "/src/big.bin");
    const uint32_t pack = root.Mount(W(U16(dir + "/copy.kaz")), W(u"\\pack"), nullptr, 0, true);
    const uint32_t out = root.Mount(W(U16(dir + "/out")), W(u"\\out"), nullptr, 0, false);
    ok = pack != 0 && out != 0 && root.CopyFiles(pack, W(u"\\"), out, W(u"\\"), nullptr);
  } else if (mode == "fill" && argc > 4) {
    bytes = static_cast<uint64_t>(std::atoi(argv[4])) << 20;
    std::vector<uint8_t> content(bytes);
    Fill(content.data(), content.size(), 0);
    const uint32_t pack = NewPack(root, dir + "/fill.kaz", 0);
    const bool whole = argc > 5 && std::string(argv[5]) == "whole";
    ok = pack != 0 && root.CreateFile(pack, W(u"\\big"), false, arg, arg == 0 || whole ? 0 : 4u << 20) &&
         root.FillFile(pack, W(u"\\big"), content.data(), static_cast<uint32_t>(content.size())) && root.Unmount(pack);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  root.Uninit();
  std::printf("%s %s %d: %s, %.2f s, %.1f MiB/s, peak %ld MiB\n", mode.c_str(), dir.c_str(), arg,
              ok ? "ok" : "FAILED", seconds, static_cast<double>(bytes) / (1 << 20) / seconds, PeakMiB());
  return ok ? 0 : 1;
}
