// Example build tool: packs a source tree, makes a patch pack and re-keys the base pack.
//
//   kaz_example_build_tool <source dir> <output dir> <new key>
//
// Writes <output dir>/base.kaz (the whole source tree, zlib by default, with one file
// encrypted) and <output dir>/patch.kaz (a newer readme.txt). The base pack ends up with the
// key given; the patch keeps the default key.
#include <cstdio>
#include <string>

#include "kaz.hpp"

namespace {

int Fail(const char* what, const std::error_code& ec) {
  std::fprintf(stderr, "%s failed: %s (code %d)\n", what, ec.message().c_str(), ec.value());
  return 1;
}

// Counts the files below `path` of the namespace.
int CountFiles(kazpp::Root& root, const std::string& path) {
  std::error_code ec;
  int files = 0;
  for (const kazpp::Entry& e : root.List(path, ec)) {
    files += e.isDirectory() ? CountFiles(root, path + "\\" + e.name) : 1;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <source dir> <output dir> <new key>\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1], out = argv[2], key = argv[3];

  kazpp::Root root;
  if (!root.ok()) return 1;
  std::error_code ec = root.Init();
  if (ec) return Fail("Init", ec);

  // The base pack: everything under the source directory. The native directory is mounted
  // read-only and copied in; each copied file gets the pack's default filter (zlib).
  kazpp::PackOptions packOptions;
  packOptions.packType = KazFilter::Zlib;
  kazpp::Mount base = root.CreatePack(out + "/base.kaz", "\\build\\base", ec, packOptions);
  if (ec) return Fail("creating base.kaz", ec);
  {
    kazpp::Mount tree = root.MountAt(source, "\\build\\source", ec);
    if (ec) return Fail("mounting the source tree", ec);
    if ((ec = root.Copy(tree, "\\", base, "\\"))) return Fail("copying the source tree", ec);
  }
  // One more file, written from memory and encrypted with the pack's key.
  const std::string secret = "not for modders";
  if ((ec = base.WriteFile("config/secret.txt", secret.data(), secret.size(), {KazCreateFilter::Aes, 0}))) {
    return Fail("writing config/secret.txt", ec);
  }
  std::printf("base.kaz: %d files\n", CountFiles(root, "\\build\\base"));

  // The patch pack: files that replace files of the base when mounted before it.
  kazpp::Mount patch = root.CreatePack(out + "/patch.kaz", "\\build\\patch", ec);
  if (ec) return Fail("creating patch.kaz", ec);
  const std::string readme = "patched readme\n";
  if ((ec = patch.WriteFile("readme.txt", readme.data(), readme.size()))) {
    return Fail("writing the patched readme", ec);
  }
  std::printf("patch.kaz: %d files\n", CountFiles(root, "\\build\\patch"));

  // Re-key the base pack: from now on it opens only with the new key.
  if ((ec = base.UpdateKey(key))) return Fail("re-keying base.kaz", ec);
  std::printf("base.kaz re-keyed\n");
  return root.Uninit() ? 1 : 0;
}
