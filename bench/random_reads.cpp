// Cold random 4 KiB reads through the root, one pack after another:
//   kaz_bench_random_reads [READS] PACK...          default: 400 reads per pack
// Each read opens a file the run has not read yet (chosen at random among the pack's files of
// 8 KiB or more), reads 4 KiB at a random offset and closes it, so that the data cache never
// holds what it reads: an unsliced file is decoded up to the offset, a sliced one only the slices
// the read touches. Prints each pack's size and the median, mean and 90th percentile of one read.
// The same seed picks the same files and offsets in every pack of the same tree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "foundation/host_text.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRead = 4096;

struct Entry {
  std::u16string path;
  uint32_t size;
};

void List(kaz::KAZHelper& root, const std::u16string& dir, std::vector<Entry>* out) {
  FileInfo info;
  KAZFindHandle find = root.FindFirstChild(kaz::ToHostText(dir).c_str(), &info);
  if (find == nullptr) return;
  std::vector<std::u16string> dirs;
  do {
    const std::u16string path = dir + u"\\" + kaz::FromHostText(info.name);
    if ((info.attributes & 0x10u) != 0) {
      dirs.push_back(path);
    } else if (info.size >= 2 * kRead) {
      out->push_back({path, info.size});
    }
  } while (root.FindNextChild(find, &info));
  root.FindClose(find);
  for (const std::u16string& d : dirs) List(root, d, out);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  uint32_t reads = 400;
  if (argc > 1 && std::string(argv[1]).find_first_not_of("0123456789") == std::string::npos) {
    reads = static_cast<uint32_t>(std::stoul(argv[1]));
    first = 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: kaz_bench_random_reads [READS] PACK...\n");
    return 2;
  }
  std::printf("%-40s %10s %10s %10s %10s\n", "pack", "MiB", "median us", "mean us", "p90 us");
  for (int a = first; a < argc; ++a) {
    kaz::KAZHelper root;
    if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit)) return 1;
    const std::string pack = std::filesystem::absolute(argv[a]).string();
    const std::u16string widePack(pack.begin(), pack.end());
    if (root.Mount(kaz::ToHostText(widePack).c_str(), kaz::ToHostText(u"\\p").c_str(), nullptr, 0, true) == 0) {
      std::fprintf(stderr, "%s: cannot mount (code %d)\n", argv[a], root.GetLastError());
      return 1;
    }
    std::vector<Entry> files;
    List(root, u"\\p", &files);
    std::sort(files.begin(), files.end(), [](const Entry& x, const Entry& y) { return x.path < y.path; });
    std::mt19937 rng(4242);
    std::shuffle(files.begin(), files.end(), rng);
    const size_t n = std::min<size_t>(reads, files.size());
    std::vector<double> times;
    std::vector<uint8_t> buffer(kRead);
    for (size_t i = 0; i < n; ++i) {
      const Entry& e = files[i];
      const int32_t offset = static_cast<int32_t>(rng() % (e.size - kRead + 1));
      const Clock::time_point start = Clock::now();
      const uint32_t h = root.OpenFile(kaz::ToHostText(e.path).c_str());
      uint32_t got = 0;
      const bool ok = h != 0 && root.SeekFile(h, offset, 0) == offset && root.ReadFile(h, buffer.data(), kRead, &got) &&
                      got == kRead;
      if (h != 0) root.CloseFile(h);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!ok) {
        std::fprintf(stderr, "%s: read failed (code %d)\n", argv[a], root.GetLastError());
        return 1;
      }
    }
    root.Uninit();
    if (times.empty()) continue;
    double sum = 0;
    for (double t : times) sum += t;
    std::sort(times.begin(), times.end());
    std::printf("%-40s %10.1f %10.1f %10.1f %10.1f\n", std::filesystem::path(pack).filename().string().c_str(),
                static_cast<double>(std::filesystem::file_size(pack)) / 1048576.0, times[times.size() / 2],
                sum / static_cast<double>(times.size()), times[times.size() * 9 / 10]);
  }
  return 0;
}
