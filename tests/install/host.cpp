// A host built against an installed KAZ: creates a pack in the directory given, stores a file,
// reads it back through a fresh mount and checks a failure's code and name.
#include <cstdio>
#include <string>
#include <vector>

#include <kaz.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <empty directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  kazpp::Root root;
  if (!root.ok() || root.Init()) return 1;
  std::error_code ec;
  const std::vector<uint8_t> data(100000, 7);
  {
    kazpp::PackOptions options;
    options.packType = KazFilter::Lzma;
    kazpp::Mount pack = root.CreatePack(dir + "/host.kaz", "\\w", ec, options);
    if (ec || pack.WriteFile("a\\b.bin", data)) {
      std::fprintf(stderr, "writing failed: %s\n", ec.message().c_str());
      return 1;
    }
  }
  kazpp::Mount pack = root.MountAt(dir + "/host.kaz", "\\r", ec);
  if (ec || root.ReadAll("\\r\\a\\b.bin", ec) != data) {
    std::fprintf(stderr, "reading failed: %s\n", ec.message().c_str());
    return 1;
  }
  // The raw interface, as kaz.h declares it.
  KAZ* raw = root.get();
  if (raw->OpenFile(KAZ_TEXT("\\r\\missing")) != 0 || raw->GetLastError() != KazError::NotFound) return 1;
  std::printf("install host: read %zu bytes; a missing file gives %s\n", data.size(),
              KazErrorName(raw->GetLastError()));
  return 0;
}
