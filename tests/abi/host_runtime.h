// What the freestanding test hosts take from Windows and the C runtime, declared by hand: the
// Microsoft-ABI host is compiled without any runtime headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_MSC_VER)
#define HOST_IMPORT __declspec(dllimport)
#define HOST_STDCALL __stdcall
#else
#define HOST_IMPORT __attribute__((dllimport))
#define HOST_STDCALL __attribute__((stdcall))
#endif

extern "C" {
HOST_IMPORT void* HOST_STDCALL LoadLibraryW(const wchar_t* name);
HOST_IMPORT void* HOST_STDCALL GetProcAddress(void* module, const char* name);
HOST_IMPORT int HOST_STDCALL FreeLibrary(void* module);
HOST_IMPORT void* HOST_STDCALL CreateFileW(const wchar_t* name, unsigned long access,
                                          unsigned long share, void* security,
                                          unsigned long disposition, unsigned long flags,
                                          void* templateFile);
HOST_IMPORT int HOST_STDCALL WriteFile(void* file, const void* data, unsigned long size,
                                       unsigned long* written, void* overlapped);
HOST_IMPORT int HOST_STDCALL ReadFile(void* file, void* data, unsigned long size,
                                      unsigned long* read, void* overlapped);
HOST_IMPORT int HOST_STDCALL CloseHandle(void* handle);
HOST_IMPORT int HOST_STDCALL CreateDirectoryW(const wchar_t* name, void* security);
HOST_IMPORT unsigned long HOST_STDCALL GetFileAttributesW(const wchar_t* name);
HOST_IMPORT unsigned long HOST_STDCALL GetCurrentDirectoryW(unsigned long size, wchar_t* buffer);
HOST_IMPORT int HOST_STDCALL DeleteFileW(const wchar_t* name);
HOST_IMPORT int HOST_STDCALL RemoveDirectoryW(const wchar_t* name);

struct HostFindData {  // WIN32_FIND_DATAW
  unsigned long attributes;
  unsigned long times[6];
  unsigned long sizeHigh, sizeLow, reserved0, reserved1;
  wchar_t name[260];
  wchar_t alternateName[14];
};
HOST_IMPORT void* HOST_STDCALL FindFirstFileW(const wchar_t* pattern, HostFindData* data);
HOST_IMPORT int HOST_STDCALL FindNextFileW(void* find, HostFindData* data);
HOST_IMPORT int HOST_STDCALL FindClose(void* find);

int printf(const char* format, ...);
[[noreturn]] void exit(int status);
}

namespace host {

constexpr unsigned long kGenericRead = 0x80000000ul;
constexpr unsigned long kGenericWrite = 0x40000000ul;
constexpr unsigned long kCreateAlways = 2;
constexpr unsigned long kOpenExisting = 3;
constexpr unsigned long kNoAttributes = 0xFFFFFFFFul;
inline void* InvalidHandle() { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }

inline size_t Length(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

inline bool Equal(const wchar_t* a, const wchar_t* b) {
  size_t i = 0;
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

inline bool SameBytes(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// A wide path, `base` followed by `tail`, in a slot of a static arena (stack frames of the hosts
// stay below one page, which needs no stack probe from a runtime).
struct Path {
  static constexpr size_t kUnits = 300;
  wchar_t* text;
  Path(const wchar_t* base, const wchar_t* tail) : text(NextSlot()) {
    size_t n = 0;
    for (size_t i = 0; base[i] != 0 && n < kUnits - 40; ++i) text[n++] = base[i];
    for (size_t i = 0; tail[i] != 0 && n < kUnits - 1; ++i) text[n++] = tail[i];
    text[n] = 0;
  }
  operator const wchar_t*() const { return text; }

 private:
  static wchar_t* NextSlot() {
    static wchar_t arena[128][kUnits];
    static size_t used = 0;
    if (used == 128) {
      printf("host: out of path slots\n");
      return arena[127];
    }
    return arena[used++];
  }
};

inline bool WriteWholeFile(const wchar_t* path, const void* data, unsigned long size) {
  void* f = CreateFileW(path, kGenericWrite, 0, nullptr, kCreateAlways, 0x80, nullptr);
  if (f == InvalidHandle()) return false;
  unsigned long written = 0;
  const bool ok = WriteFile(f, data, size, &written, nullptr) != 0 && written == size;
  CloseHandle(f);
  return ok;
}

// The whole file, up to `capacity` bytes; -1 when it cannot be read.
inline long ReadWholeFile(const wchar_t* path, void* data, unsigned long capacity) {
  void* f = CreateFileW(path, kGenericRead, 1, nullptr, kOpenExisting, 0x80, nullptr);
  if (f == InvalidHandle()) return -1;
  unsigned long got = 0;
  const bool ok = ::ReadFile(f, data, capacity, &got, nullptr) != 0;
  CloseHandle(f);
  return ok ? static_cast<long>(got) : -1;
}

inline bool Exists(const wchar_t* path) { return GetFileAttributesW(path) != kNoAttributes; }

// Whether `path` is a directory with nothing in it.
inline bool IsEmptyDirectory(const wchar_t* path) {
  static HostFindData data;
  void* find = FindFirstFileW(Path(path, L"\\*"), &data);
  if (find == InvalidHandle()) return false;
  bool empty = true;
  do {
    const bool dot = data.name[0] == L'.' &&
                     (data.name[1] == 0 || (data.name[1] == L'.' && data.name[2] == 0));
    if (!dot) empty = false;
  } while (FindNextFileW(find, &data) != 0);
  FindClose(find);
  return empty;
}

// Removes `path` (at most 280 units) with everything below it; false when something stays.
inline bool RemoveTree(const wchar_t* path, int depth = 0) {
  const unsigned long attributes = GetFileAttributesW(path);
  if (attributes == kNoAttributes) return true;
  if ((attributes & 0x10) == 0) return DeleteFileW(path) != 0;
  static wchar_t children[8][Path::kUnits];  // "path\child" at each depth
  if (depth >= 8) return false;
  wchar_t* child = children[depth];
  size_t n = 0;
  for (; path[n] != 0 && n < 280; ++n) child[n] = path[n];
  child[n++] = L'\\';
  child[n] = L'*';
  child[n + 1] = 0;
  static HostFindData data;
  void* find = FindFirstFileW(child, &data);
  bool ok = true;
  if (find != InvalidHandle()) {
    do {
      const bool dot = data.name[0] == L'.' &&
                       (data.name[1] == 0 || (data.name[1] == L'.' && data.name[2] == 0));
      size_t m = 0;
      for (; data.name[m] != 0 && n + m < Path::kUnits - 1; ++m) child[n + m] = data.name[m];
      child[n + m] = 0;
      if (!dot) ok = RemoveTree(child, depth + 1) && ok;
    } while (FindNextFileW(find, &data) != 0);
    FindClose(find);
  }
  return RemoveDirectoryW(path) != 0 && ok;
}

// Checks and the closing line.
struct Tally {
  int passed = 0;
  int failed = 0;
  bool Check(bool ok, const char* what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      printf("wrong result: %s\n", what);
    }
    return ok;
  }
  int Finish() {
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
  }
};

// Appends a 32-bit little-endian value.
inline void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A version-1 pack with a directory "dir" holding "v1.txt" (`content`, stored as it is, at most
// 496 bytes) in one "daeh" block, and a plain descriptor table after it. Returns its size.
inline size_t BuildV1Pack(uint8_t* out, const char* content, uint32_t contentSize) {
  const uint32_t unit = 512, block = 156, fdt = block + unit;
  for (size_t i = 0; i < fdt + 4 + 63 + 66; ++i) out[i] = 0;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>("kaz "[i]);
  Put32(out + 8, unit);
  Put32(out + 12, 1);
  Put32(out + 24, fdt);
  out[66] = 9;  // files stored without compression
  for (int i = 0; i < 4; ++i) out[block + i] = static_cast<uint8_t>("daeh"[i]);
  Put32(out + block + 4, 1);
  for (uint32_t i = 0; i < contentSize; ++i) out[block + 16 + i] = static_cast<uint8_t>(content[i]);
  Put32(out + fdt, 2);
  const uint32_t dirPos = fdt + 4;
  struct Entry {
    const char* name;
    uint32_t size, flags, first, parent;
  } entries[2] = {{"dir", 0, 2, 0, 0}, {"v1.txt", contentSize, 0, block, dirPos}};
  uint32_t at = dirPos;
  for (const Entry& e : entries) {
    uint32_t n = 0;
    while (e.name[n] != 0) ++n;
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>("daeh"[i]);
    Put32(out + at + 4, n);
    for (uint32_t i = 0; i < n; ++i) out[at + 8 + i] = static_cast<uint8_t>(e.name[i]);
    Put32(out + at + 8 + n, e.size);
    Put32(out + at + 12 + n, e.size);
    Put32(out + at + 16 + n, e.flags);
    Put32(out + at + 20 + n, e.first);
    Put32(out + at + 24 + n, e.parent);
    for (int i = 0; i < 4; ++i) out[at + 56 + n + i] = static_cast<uint8_t>("liat"[i]);
    at += 60 + n;
  }
  return at;
}

}  // namespace host
