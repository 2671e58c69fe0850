// Reads of one zlib file side by side with its peers, in one run, printing the ratios:
//  - sequential reads of a file sliced at 64 KiB through the root, in pieces of 64 KiB and 1 MiB
//    and whole, against one zlib `uncompress` of the same data as a single stream, libdeflate
//    decoding that stream, and PhysicsFS reading the same data from a ZIP archive (deflate, made
//    here with minizip) in the same pieces;
//  - cold random 4 KiB reads (each in a slice that is not cached) against zlib `uncompress` and
//    libdeflate of the slice that holds them.
//   kaz_bench_read_peers [MIB] [RUNS] [random]    default: 64 MiB of mixed game-like data, 5 runs;
//                                                 "random": the random reads only
// Times are medians of RUNS; KAZ_DECODE_THREADS sets the decoding threads of the reads,
// KAZ_BENCH_UNIT the pack's unit size (default 4096).
#include <libdeflate.h>
#include <physfs.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "api/kaz_helper.h"
#include "filters/parallel_decoder.h"

namespace {

constexpr uint32_t kSlice = 64u << 10;
constexpr uint32_t kPage = 4096;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// One timed piece of work: `prepare` runs untimed before each timing of `body`, `verify` untimed
// after it.
struct Task {
  Task(std::string n, double b, std::function<void()> p, std::function<bool()> w, std::function<bool()> v)
      : name(std::move(n)), bytes(b), prepare(std::move(p)), body(std::move(w)), verify(std::move(v)) {}
  std::string name;
  double bytes;  // per timing, for the MiB/s column
  std::function<void()> prepare;
  std::function<bool()> body;
  std::function<bool()> verify;
  std::vector<double> times;
  bool ok = true;
  double Median() {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }
};

// Runs every task once per round, `runs` rounds, so that a change in the machine's load (it is
// shared) falls on all of them alike.
void RunInterleaved(std::vector<Task>& tasks, int runs) {
  for (int r = 0; r < runs; ++r) {
    for (Task& t : tasks) {
      if (t.prepare) t.prepare();
      const auto start = Clock::now();
      const bool good = t.body();
      t.times.push_back(Seconds(start));
      if (!good || (t.verify && !t.verify())) t.ok = false;
    }
  }
}

// Game-like content in pieces of a few KiB to a few hundred: script text, tables of small
// numbers, meshes of floats, and incompressible blobs (already compressed textures and sounds).
std::vector<uint8_t> MixedContent(uint32_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  std::mt19937 rng(14);
  const char* words[] = {"local", "function", "return", "end",   "if",    "then",  "else",
                         "player", "score",   "level",  "enemy", "spawn", "item",  "mesh",
                         "=",      "(",       ")",      "0",     "1",     "nil",   "self"};
  while (out.size() < size) {
    const uint32_t kind = rng() % 8;
    const uint32_t n = std::min<uint32_t>(4096 + rng() % (384u << 10), size - static_cast<uint32_t>(out.size()));
    const size_t from = out.size();
    if (kind < 3) {  // text
      while (out.size() - from < n) {
        const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(rng() % 9 == 0 ? '\n' : ' ');
      }
    } else if (kind < 5) {  // tables of small numbers
      for (uint32_t j = 0; j < n; ++j) {
        out.push_back(static_cast<uint8_t>(j / 64 + (j % 16) * (rng() % 4)));
      }
    } else if (kind < 6) {  // floats of a mesh: smooth values, noisy low bits
      float v = 0;
      for (uint32_t j = 0; j + 4 <= n; j += 4) {
        v += static_cast<float>(rng() % 200) / 1000.0f - 0.1f;
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
      }
    } else {  // incompressible
      for (uint32_t j = 0; j < n; ++j) out.push_back(static_cast<uint8_t>(rng()));
    }
    out.resize(std::min<size_t>(out.size(), from + n));
  }
  out.resize(size);
  return out;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 64;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool randomOnly = argc > 3 && std::strcmp(argv[3], "random") == 0;
  const uint32_t size = mib << 20;
  if (size == 0 || mib > 1024) {
    std::fprintf(stderr, "usage: kaz_bench_read_peers [MIB 1-1024] [RUNS] [random]\n");
    return 2;
  }
  char pattern[] = "/tmp/kaz_read_peers_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::vector<uint8_t> data = MixedContent(size);
  bool ok = true;

  // The same data as one zlib stream (level 6, as the pack's slices), and slice by slice.
  std::vector<uint8_t> stream(compressBound(size));
  uLongf streamSize = stream.size();
  if (compress2(stream.data(), &streamSize, data.data(), size, 6) != Z_OK) return 1;
  stream.resize(streamSize);
  const uint32_t sliceCount = (size + kSlice - 1) / kSlice;
  std::vector<std::vector<uint8_t>> slices(sliceCount);
  for (uint32_t i = 0; i < sliceCount; ++i) {
    const uint32_t n = std::min(kSlice, size - i * kSlice);
    slices[i].resize(compressBound(n));
    uLongf m = slices[i].size();
    if (compress2(slices[i].data(), &m, data.data() + static_cast<size_t>(i) * kSlice, n, 6) != Z_OK) return 1;
    slices[i].resize(m);
  }
  std::printf("data: %u MiB mixed, one stream %.1f MiB, %u slices of 64 KiB; decoding threads %u; "
              "medians of %d runs\n",
              mib, stream.size() / 1048576.0, sliceCount, kaz::DecodeThreadCount(), runs);

  std::vector<uint8_t> out(size);
  const auto same = [&] { return std::memcmp(out.data(), data.data(), size) == 0; };
  const auto clearOut = [&] { std::memset(out.data(), 0, size); };
  libdeflate_decompressor* ld = libdeflate_alloc_decompressor();

  // The pack: one file, zlib, sliced at 64 KiB, mounted read-only with the default cache, and a
  // plain file of the same size that fills the cache with other data.
  kaz::KAZHelper root;
  const std::u16string pack = U16(dir + "/p.kaz");
  if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit) || !root.SetWorkDirectory(U16(dir).c_str())) return 1;
  {
    PackCreateParams params{};
    // KAZ_BENCH_UNIT sets the pack's unit size, to compare reads at 512 and 4096 bytes.
    const char* unit = std::getenv("KAZ_BENCH_UNIT");
    params.unitSize = unit != nullptr ? static_cast<uint32_t>(std::strtoul(unit, nullptr, 10)) : 4096;
    const uint32_t id = root.CreateKAZFile(pack.c_str(), &params, u"\\make");
    if (id == 0 || !root.CreateFile(id, u"\\data", false, 1, kSlice) ||
        !root.FillFile(id, u"\\data", data.data(), size) ||
        !root.CreateFile(id, u"\\fill", false, 0, 0) || !root.FillFile(id, u"\\fill", data.data(), size) ||
        !root.Unmount(id) || root.Mount(pack.c_str(), u"\\g", nullptr, 0, true) == 0) {
      std::fprintf(stderr, "read_peers: the pack could not be made (code %d)\n", root.GetLastError());
      return 1;
    }
  }
  // Every timed read starts cold, as in a game that has been running a while: the cache is full
  // of other data (the plain file read in pieces: a delivery of a third of the cache or more would
  // not be stored), none of the file's pages is held, and the handle is new.
  uint32_t handle = 0;
  const auto coldOpen = [&] {
    if (handle != 0) root.CloseFile(handle);
    const uint32_t fill = root.OpenFile(u"\\g\\fill");
    for (uint32_t done = 0, got = 0; done < size; done += got) {
      if (fill == 0 || !root.ReadFile(fill, out.data() + done, std::min(1u << 20, size - done), &got) || got == 0) {
        ok = false;
        break;
      }
    }
    root.CloseFile(fill);
    handle = root.OpenFile(u"\\g\\data");
    clearOut();
  };
  const auto kazRead = [&](uint32_t piece) {
    for (uint32_t done = 0; done < size;) {
      uint32_t got = 0;
      if (!root.ReadFile(handle, out.data() + done, std::min(piece, size - done), &got) || got == 0) return false;
      done += got;
    }
    return true;
  };

  // The ZIP archive for PhysicsFS: the same bytes as one deflated entry.
  const std::string zipPath = dir + "/p.zip";
  {
    zipFile z = zipOpen(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (z == nullptr || zipOpenNewFileInZip(z, "data.bin", nullptr, nullptr, 0, nullptr, 0, nullptr,
                                            Z_DEFLATED, 6) != ZIP_OK ||
        zipWriteInFileInZip(z, data.data(), size) != ZIP_OK || zipCloseFileInZip(z) != ZIP_OK ||
        zipClose(z, nullptr) != ZIP_OK) {
      std::fprintf(stderr, "read_peers: the ZIP archive could not be made\n");
      return 1;
    }
  }
  if (PHYSFS_init(argv[0]) == 0 || PHYSFS_mount(zipPath.c_str(), nullptr, 0) == 0) {
    std::fprintf(stderr, "read_peers: PhysicsFS could not mount the archive\n");
    return 1;
  }
  PHYSFS_File* pf = nullptr;
  const auto physOpen = [&] {
    if (pf != nullptr) PHYSFS_close(pf);
    pf = PHYSFS_openRead("data.bin");
    clearOut();
  };
  const auto physRead = [&](uint32_t piece) {
    if (pf == nullptr) return false;
    for (uint32_t done = 0; done < size;) {
      const PHYSFS_sint64 got = PHYSFS_readBytes(pf, out.data() + done, std::min(piece, size - done));
      if (got <= 0) return false;
      done += static_cast<uint32_t>(got);
    }
    return true;
  };

  // Sequential reads.
  std::vector<Task> sequential;
  sequential.push_back({"zlib uncompress, one stream", double(size), clearOut, [&] {
    uLongf n = size;
    return uncompress(out.data(), &n, stream.data(), static_cast<uLong>(stream.size())) == Z_OK && n == size;
  }, same});
  sequential.push_back({"libdeflate, one stream", double(size), clearOut, [&] {
    size_t n = 0;
    return libdeflate_zlib_decompress(ld, stream.data(), stream.size(), out.data(), size, &n) ==
               LIBDEFLATE_SUCCESS && n == size;
  }, same});
  struct Piece {
    const char* name;
    uint32_t bytes;
  } const pieces[] = {{"64 KiB", 64u << 10}, {"1 MiB", 1u << 20}, {"whole", size}};
  for (const Piece& p : pieces) {
    const uint32_t n = p.bytes;
    sequential.push_back({std::string("kaz sequential, pieces of ") + p.name, double(size), coldOpen,
                          [&, n] { return kazRead(n); }, same});
    sequential.push_back({std::string("PhysicsFS from ZIP, pieces of ") + p.name, double(size), physOpen,
                          [&, n] { return physRead(n); }, same});
  }
  if (!randomOnly) RunInterleaved(sequential, runs);

  // Cold random 4 KiB reads: every slice once, in random order, at a random page of it, after the
  // cache was filled with other data. The same slices decoded whole by zlib and libdeflate.
  std::vector<uint32_t> order(sliceCount);
  std::vector<uint32_t> offsets(sliceCount);
  std::mt19937 rng(4);
  for (uint32_t i = 0; i < sliceCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t i = 0; i < sliceCount; ++i) {
    const uint32_t sliceBytes = std::min(kSlice, size - order[i] * kSlice);
    offsets[i] = order[i] * kSlice + (sliceBytes > kPage ? rng() % (sliceBytes / kPage) * kPage : 0);
  }
  // Each read lands at the file offset it read from, so `out` is checked as the sequential reads.
  const auto coldOpenRandom = [&] {
    coldOpen();
    std::memcpy(out.data(), data.data(), size);
    for (uint32_t i = 0; i < sliceCount; ++i) std::memset(out.data() + offsets[i], 0, std::min(kPage, size - offsets[i]));
  };
  std::vector<uint8_t> sliceOut(kSlice);
  std::vector<Task> random;
  random.push_back({"kaz random 4 KiB, cold (per read)", double(kPage) * sliceCount, coldOpenRandom, [&] {
    bool good = true;
    for (uint32_t i = 0; i < sliceCount; ++i) {
      uint32_t got = 0;
      const uint32_t want = std::min(kPage, size - offsets[i]);
      good = root.SeekFile(handle, static_cast<int32_t>(offsets[i]), 0) == static_cast<int32_t>(offsets[i]) &&
             root.ReadFile(handle, out.data() + offsets[i], want, &got) && got == want && good;
    }
    return good;
  }, same});
  random.push_back({"zlib uncompress of its 64 KiB slice (per slice)", double(size), nullptr, [&] {
    bool good = true;
    for (uint32_t i = 0; i < sliceCount; ++i) {
      uLongf n = kSlice;
      good = uncompress(sliceOut.data(), &n, slices[order[i]].data(), static_cast<uLong>(slices[order[i]].size())) == Z_OK && good;
    }
    return good;
  }, nullptr});
  random.push_back({"libdeflate of its 64 KiB slice (per slice)", double(size), nullptr, [&] {
    bool good = true;
    for (uint32_t i = 0; i < sliceCount; ++i) {
      size_t n = 0;
      good = libdeflate_zlib_decompress(ld, slices[order[i]].data(), slices[order[i]].size(),
                                        sliceOut.data(), kSlice, &n) == LIBDEFLATE_SUCCESS && good;
    }
    return good;
  }, nullptr});
  RunInterleaved(random, runs);

  if (handle != 0) root.CloseFile(handle);
  if (pf != nullptr) PHYSFS_close(pf);
  PHYSFS_deinit();
  libdeflate_free_decompressor(ld);
  root.Uninit();

  std::vector<Task*> all;
  if (!randomOnly) {
    for (Task& t : sequential) all.push_back(&t);
  }
  for (Task& t : random) all.push_back(&t);
  for (Task* t : all) {
    const double median = t->Median();
    const double per = t->name.find("per ") != std::string::npos ? sliceCount : 1;
    std::printf("%-52s %10.1f us %9.1f MiB/s\n", t->name.c_str(), median * 1e6 / per,
                t->bytes / median / 1048576.0);
    if (!t->ok) {
      std::fprintf(stderr, "read_peers: %s failed or delivered wrong bytes\n", t->name.c_str());
      ok = false;
    }
  }
  if (!randomOnly) {
    const double zlibStream = sequential[0].Median();
    std::printf("ratios (sequential: above 1, kaz is faster; target 2.5 or more):\n");
    for (size_t i = 0; i < std::size(pieces); ++i) {
      const double kaz = sequential[2 + 2 * i].Median();
      std::printf("  pieces of %-7s  vs zlib uncompress %5.2f   vs PhysicsFS %5.2f\n", pieces[i].name,
                  zlibStream / kaz, sequential[3 + 2 * i].Median() / kaz);
    }
    std::printf("  libdeflate vs zlib uncompress, one stream: %5.2f\n", zlibStream / sequential[1].Median());
  }
  const double zlibSlice = random[1].Median();
  std::printf("ratio (random: kaz read time over zlib uncompress of the slice; target 0.5 or less): %5.2f"
              "   (libdeflate of the slice: %4.2f)\n",
              random[0].Median() / zlibSlice, random[2].Median() / zlibSlice);
  if (!ok) {
    std::fprintf(stderr, "read_peers: some reads failed or delivered wrong bytes\n");
    return 1;
  }
  return 0;
}
