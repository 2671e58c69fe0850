/*
 * Gives the fuzz targets a private scratch directory, small file helpers, repeatable test content
 * and two ways to abort on a broken invariant. Fail reports a failed check directly.
 * AllocationBound sets a process-wide limit that OnMalloc compares with each allocation, which
 * happens only in builds with AddressSanitizer; elsewhere the limit is stored but has no effect.
 * The directory is created on first use and removed at normal exit.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"
#include "platform/file.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAZ_FUZZ_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// May repeat the definition above; redefining a macro with the same value is legal.
#define KAZ_FUZZ_HAVE_ASAN 1
#endif
#ifdef KAZ_FUZZ_HAVE_ASAN
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace kaz::fuzz {

namespace {

// Deletes a tree depth first and ignores errors. Trying unlink before recursing removes a symbolic
// link itself instead of emptying the directory it points to.
void RemoveDirectory(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const std::string path = dir + "/" + e->d_name;
      if (::unlink(path.c_str()) != 0) RemoveDirectory(path);
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

// Heap-allocated and never freed, so it is still valid when the exit handler runs. An abort skips
// that handler and leaves the directory behind.
std::string* g_dir = nullptr;

void RemoveDirAtExit() {
  if (g_dir != nullptr) RemoveDirectory(*g_dir);
}

// 0 turns the check off. The value is shared by all threads, so a background thread's allocations
// are held to it too.
volatile uint64_t g_allocationLimit = 0;

#ifdef KAZ_FUZZ_HAVE_ASAN
void OnMalloc(const volatile void*, size_t size) {
  const uint64_t limit = g_allocationLimit;
  if (limit == 0 || size <= limit) return;
  // Cleared before reporting, because an allocation made while printing would enter this hook
  // again.
  g_allocationLimit = 0;
  char line[160];
  std::snprintf(line, sizeof line, "KAZ-FUZZ INVARIANT: an allocation of %zu bytes exceeds the bound of %llu\n",
                size, static_cast<unsigned long long>(limit));
  std::fputs(line, stderr);
  __sanitizer_print_stack_trace();
  std::abort();
}
void OnFree(const volatile void*) {}
#endif

}  // namespace

const std::string& NativeDir() {
  if (g_dir == nullptr) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_fuzz_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    if (::mkdtemp(text.data()) == nullptr) Fail("cannot create a private directory from %s", pattern.c_str());
    g_dir = new std::string(text.data());
    std::atexit(RemoveDirAtExit);
  }
  return *g_dir;
}

std::string NativeIn(const std::string& name) { return NativeDir() + "/" + name; }

std::u16string PathIn(const std::string& name) { return platform::FromNativePath(NativeIn(name)); }

bool WriteBytes(const std::string& native, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(native.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  // fclose comes first so that the file is closed even after a short write, and a failed flush
  // counts as failure.
  return std::fclose(f) == 0 && ok;
}

// On a read error `out` keeps the bytes read so far, so use it only when the result is true.
bool ReadBytes(const std::string& native, std::vector<uint8_t>* out) {
  out->clear();
  FILE* f = std::fopen(native.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool Exists(const std::string& native) { return ::access(native.c_str(), F_OK) == 0; }

// Gives 0 for a missing file as well as for an empty one.
uint64_t FileSize(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Remove(const std::string& native) {
  // A path that unlink cannot remove but that still exists is taken for a directory; a missing
  // path is no error.
  if (::unlink(native.c_str()) != 0 && Exists(native)) RemoveDirectory(native);
}

void QuietLog() {
  static const bool once = [] {
    platform::SetDebugOutputHook([](const std::u16string&) {});
    return true;
  }();
  (void)once;
}

void Fail(const char* format, ...) {
  // Lifts the bound so that an allocation made while formatting cannot replace this message with
  // its own.
  g_allocationLimit = 0;
  std::fputs("KAZ-FUZZ INVARIANT: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  std::abort();
}

AllocationBound::AllocationBound(uint64_t limit) {
#ifdef KAZ_FUZZ_HAVE_ASAN
  static const bool installed = [] { return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0; }();
  (void)installed;
#endif
  // Saving the old limit lets bounds nest: inside a bound of 1000, one of 200 applies until its
  // destructor restores 1000.
  previous_ = g_allocationLimit;
  g_allocationLimit = limit;
}

AllocationBound::~AllocationBound() { g_allocationLimit = previous_; }

// The same size and seed give the same bytes in every run. The low two bits of the seed pick the
// shape: one repeated byte, text, noise, or 512-byte blocks of letters and noise in turn.
std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  const uint32_t shape = seed & 3;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Taken from the middle bits because the low bits of this generator repeat after short
    // periods.
    const uint8_t noise = static_cast<uint8_t>(x >> 16);
    switch (shape) {
      case 0: out[i] = static_cast<uint8_t>(seed >> 8); break;
      // Each character appears three times; seed 1 starts at index 1 and gives "hhheee".
      case 1: out[i] = static_cast<uint8_t>("the quick brown fox jumps\n"[(i / 3 + seed) % 26]); break;
      case 2: out[i] = noise; break;
      default: out[i] = (i / 512) % 2 == 0 ? static_cast<uint8_t>('a' + i % 7) : noise; break;
    }
  }
  return out;
}

}  // namespace kaz::fuzz
