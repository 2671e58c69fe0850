// KAZ for C++17 hosts: UTF-8 paths, owners that clean up, std::error_code results.
//
// Header-only, on top of kaz.h: it calls nothing but the four exported functions and the
// root's table, so it works with any build of the library. The entry points come from a
// kazpp::Library: Library::Linked() when the host links against libKAZ (the default of every
// constructor below), or a Library filled with function pointers the host resolved itself
// (dlopen/GetProcAddress); a host that never calls Linked() needs no link-time dependency.
//
// Errors: operations return or fill a std::error_code in kazpp::Category(), whose value is
// the library's last-error code (KazError) and whose message is its name ("NotFound"). No
// exceptions are thrown except by kazpp::Check, which turns an error into std::system_error.
// The code reported is always the failed call's own: before a call this header replaces a code
// an earlier failure left behind by InvalidArgument (through ReleaseKAZ(null)), so a failure
// that sets no code of its own (a seek to a negative position) reads as InvalidArgument, never
// as the earlier failure. The library's raw code (GetLastError) may therefore read
// InvalidArgument after a call of this header that succeeded.
//
// Paths are UTF-8; a host path resolves like any path given to kaz.h (relative ones against the
// work directory), a path of a Mount's own methods lies inside that root. Text that is not
// valid UTF-8 (or holds a NUL) fails with KazError::InvalidArgument before the library is called.
//
// Lifetimes: a Root owns its root object (ReleaseKAZ, which runs Uninit). Mount, File and
// Directory objects release what they hold on destruction. One that outlives its Root, or was
// made before Root::Uninit, is an empty shell: its calls fail with InvalidArgument and its
// release does nothing, so it never closes an ID or handle the library has handed out anew.
// Close files and listings before unmounting their root yourself through the raw interface.
// All are movable, none copyable. One Root may be used from several threads, each owner
// object from one thread at a time, and Uninit only while no other thread uses the Root.
#ifndef KAZ_PUBLIC_KAZ_HPP
#define KAZ_PUBLIC_KAZ_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kaz.h"

namespace kazpp {

using WideString = std::basic_string<KAZ_WCHAR>;

// ---- Errors ----------------------------------------------------------------------------------

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kaz"; }
  std::string message(int code) const override { return KazErrorName(code); }
};

// The category of every error this header reports.
inline const std::error_category& Category() {
  static const ErrorCategory category;
  return category;
}

inline std::error_code MakeError(int32_t code) { return std::error_code(code, Category()); }

// Throws std::system_error when `ec` holds an error (the "throwing convenience").
inline void Check(const std::error_code& ec, const char* what = "kaz") {
  if (ec) throw std::system_error(ec, what);
}

// ---- Text ------------------------------------------------------------------------------------

// Converts UTF-8 to UTF-16. Returns false for invalid UTF-8 (overlong forms, surrogates, values
// above U+10FFFF, truncated sequences) and for an embedded NUL.
inline bool ToWide(std::string_view utf8, WideString* out) {
  out->clear();
  out->reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (lead == 0) return false;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    if (utf8.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<KAZ_WCHAR>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<KAZ_WCHAR>(0xDC00 + (cp & 0x3FFu)));
    } else {
      out->push_back(static_cast<KAZ_WCHAR>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// Converts zero-terminated (or `length` units of) UTF-16 to UTF-8; an unpaired surrogate
// becomes U+FFFD.
inline std::string ToUtf8(const KAZ_WCHAR* text, size_t length = std::string::npos) {
  std::string out;
  if (text == nullptr) return out;
  if (length == std::string::npos) {
    length = 0;
    while (text[length] != 0) ++length;
  }
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = static_cast<uint16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
      const uint32_t low = static_cast<uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---- The library's entry points --------------------------------------------------------------

struct Library {
  CreateKAZFn create = nullptr;
  ReleaseKAZFn release = nullptr;
  SequenceKAZFn sequence = nullptr;
  SetUseMemPoolFn setUseMemPool = nullptr;

  // The functions of the library this program is linked against (-lKAZ or KAZ::KAZ).
  static Library Linked() {
    Library lib;
    lib.create = &::CreateKAZ;
    lib.release = &::ReleaseKAZ;
    lib.sequence = &::SequenceKAZ;
    lib.setUseMemPool = &::SetUseMemPool;
    return lib;
  }
  bool complete() const { return create && release && sequence && setUseMemPool; }
};

// ---- Records ---------------------------------------------------------------------------------

// A file or directory as the library reports it, with the name in UTF-8.
struct Entry {
  std::string name;        // last path component
  uint32_t size = 0;       // content size in bytes; 0 for a directory; 0xFFFFFFFF for a native
                           // file above KazLimit::MaxFileSize (it cannot be read)
  uint32_t attributes = 0; // KazAttribute bits
  uint8_t filterType = 0;  // KazFilter: what the content is stored with
  uint32_t sliceSize = 0;  // 0 when not sliced
  uint32_t fileIndex = 0;  // index in the pack's name table; 0 for native files

  bool isDirectory() const { return (attributes & KazAttribute::Directory) != 0; }

  static Entry From(const FileInfo& info) {
    Entry e;
    size_t n = 0;
    while (n < sizeof(info.name) / sizeof(info.name[0]) && info.name[n] != 0) ++n;
    e.name = ToUtf8(info.name, n);
    e.size = info.size;
    e.attributes = info.attributes;
    e.filterType = info.filterType;
    e.sliceSize = info.sliceSize;
    e.fileIndex = info.fileIndex;
    return e;
  }
};

// How a new file is stored (CreateFile): a KazCreateFilter value and a slice size of 0 or a
// multiple of KazLimit::SliceAlignment bytes.
struct StoreOptions {
  int32_t filter = KazCreateFilter::PackDefault;
  uint32_t sliceSize = 0;
};

// A new pack (CreatePack). The key is raw bytes, at most 32; empty selects the default key.
struct PackOptions {
  uint32_t unitSize = 4096;             // allocation unit, a multiple of 512
  uint8_t packType = KazFilter::None;   // default filter of new files: None, Zlib or Lzma
  std::string key;
  uint32_t dataStart = 0;               // 0: KazLimit::DefaultDataStart
};

namespace detail {

// What the owner objects share with their Root: the root object while it lives, and a count of
// Uninit calls, so that an owner made before Uninit (whose ID or handle the library may hand out
// again) or outliving its Root never touches the root object.
struct Session {
  KAZ* root = nullptr;
  uint64_t generation = 0;
  ReleaseKAZFn release = nullptr;
};

// One call into the library and the code it leaves when it fails. The code is one process-wide
// variable that a failure without a code of its own leaves as an earlier failure set it; so a
// code other than InvalidArgument is replaced before the call by InvalidArgument, which
// ReleaseKAZ(null) sets without a log line. After a failure the code is then the call's own, or
// InvalidArgument for a call that set none.
class Attempt {
 public:
  Attempt(KAZ* root, ReleaseKAZFn release) : root_(root) {
    if (root_->GetLastError() != KazError::InvalidArgument && release != nullptr) release(nullptr);
  }
  std::error_code Failed() const {
    const int32_t code = root_->GetLastError();
    return MakeError(code != 0 ? code : KazError::InvalidArgument);
  }

 private:
  KAZ* root_;
};

// An owner's link to its Root.
class Link {
 public:
  Link() = default;
  explicit Link(std::shared_ptr<Session> session)
      : session_(std::move(session)), generation_(session_ ? session_->generation : 0) {}
  // The root object, or null when the Root is gone or was uninitialised since.
  KAZ* live() const {
    return session_ && session_->generation == generation_ ? session_->root : nullptr;
  }
  // Marks the code before a call on live() (see Attempt).
  Attempt Begin() const { return Attempt(live(), session_->release); }

 private:
  std::shared_ptr<Session> session_;
  uint64_t generation_ = 0;
};

inline std::error_code Widen(std::string_view utf8, WideString* out) {
  if (!ToWide(utf8, out)) return MakeError(KazError::InvalidArgument);
  return std::error_code();
}

inline const uint8_t* KeyBytes(std::string_view key) {
  return key.empty() ? nullptr : reinterpret_cast<const uint8_t*>(key.data());
}

}  // namespace detail

// ---- Open files ------------------------------------------------------------------------------

class File {
 public:
  File() = default;
  File(detail::Link link, uint32_t handle) : link_(std::move(link)), handle_(handle) {}
  ~File() { Close(); }
  File(File&& other) noexcept { *this = std::move(other); }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      link_ = std::exchange(other.link_, detail::Link());
      handle_ = std::exchange(other.handle_, 0u);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return handle_ != 0; }
  uint32_t handle() const { return handle_; }

  // Reads up to `count` bytes at the position; returns how many arrived (fewer at the end, 0
  // past it).
  size_t Read(void* dest, size_t count, std::error_code& ec) {
    KAZ* root = Live(ec);
    size_t total = 0;
    if (root == nullptr) return total;
    auto* out = static_cast<uint8_t*>(dest);
    while (total < count) {
      const size_t rest = count - total;
      const uint32_t chunk = rest > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(rest);
      uint32_t got = 0;
      const detail::Attempt attempt = link_.Begin();
      if (!root->ReadFile(handle_, out + total, chunk, &got)) {
        ec = attempt.Failed();
        break;
      }
      total += got;
      if (got < chunk) break;
    }
    return total;
  }

  // Moves the position (KazSeek origin); returns the new position, or -1 with `ec` set
  // (InvalidArgument for a position before the start or one the file system cannot hold).
  int64_t Seek(int32_t offset, uint32_t origin, std::error_code& ec) {
    KAZ* root = Live(ec);
    if (root == nullptr) return -1;
    const detail::Attempt attempt = link_.Begin();
    const int32_t at = root->SeekFile(handle_, offset, origin);
    if (at == -1) {
      ec = attempt.Failed();
      return -1;
    }
    return static_cast<uint32_t>(at);  // positions of 2 GiB and more arrive as negative values
  }

  // The content size in bytes, or -1 with `ec` set.
  int64_t Size(std::error_code& ec) {
    KAZ* root = Live(ec);
    if (root == nullptr) return -1;
    const detail::Attempt attempt = link_.Begin();
    const int32_t size = root->GetFileSize(handle_);
    if (size == -1) {
      ec = attempt.Failed();
      return -1;
    }
    return static_cast<uint32_t>(size);  // sizes of 2 GiB and more arrive as negative values
  }

  // Reads from the position to the end.
  std::vector<uint8_t> ReadRest(std::error_code& ec) {
    std::vector<uint8_t> data;
    const int64_t size = Size(ec);
    if (ec) return data;
    const int64_t at = Seek(0, KazSeek::Current, ec);
    if (ec) return data;
    data.resize(size > at ? static_cast<size_t>(size - at) : 0);
    data.resize(Read(data.data(), data.size(), ec));
    return data;
  }

  // Closes now; later calls do nothing. Returns the library's result.
  bool Close() {
    const uint32_t handle = std::exchange(handle_, 0u);
    KAZ* root = link_.live();
    return handle == 0 || root == nullptr || root->CloseFile(handle);
  }

 private:
  KAZ* Live(std::error_code& ec) {
    ec.clear();
    KAZ* root = handle_ != 0 ? link_.live() : nullptr;
    if (root == nullptr) ec = MakeError(KazError::InvalidArgument);
    return root;
  }

  detail::Link link_;
  uint32_t handle_ = 0;
};

// ---- Directory listings ----------------------------------------------------------------------

// The children of one directory, for a range-for. The listing is taken from the library as the
// loop advances; an empty or missing directory gives an empty range (Root::List tells which).
class Directory {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    iterator() = default;
    explicit iterator(Directory* owner) : owner_(owner) {}
    reference operator*() const { return owner_->current_; }
    pointer operator->() const { return &owner_->current_; }
    iterator& operator++() {
      if (!owner_->Advance()) owner_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& other) const { return owner_ == other.owner_; }
    bool operator!=(const iterator& other) const { return owner_ != other.owner_; }

   private:
    Directory* owner_ = nullptr;
  };

  Directory() = default;
  Directory(detail::Link link, KAZFindHandle find, const FileInfo& first)
      : link_(std::move(link)), find_(find), current_(Entry::From(first)), hasCurrent_(find != nullptr) {}
  ~Directory() { Close(); }
  Directory(Directory&& other) noexcept { *this = std::move(other); }
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      Close();
      link_ = std::exchange(other.link_, detail::Link());
      find_ = std::exchange(other.find_, nullptr);
      current_ = std::move(other.current_);
      hasCurrent_ = std::exchange(other.hasCurrent_, false);
    }
    return *this;
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // One pass only: begin() continues where the last loop stopped.
  iterator begin() { return hasCurrent_ ? iterator(this) : iterator(); }
  iterator end() { return iterator(); }

  bool Close() {
    hasCurrent_ = false;
    KAZFindHandle find = std::exchange(find_, nullptr);
    KAZ* root = link_.live();
    return find == nullptr || root == nullptr || root->FindClose(find);
  }

 private:
  bool Advance() {
    FileInfo info;
    KAZ* root = link_.live();
    if (find_ == nullptr || root == nullptr || !root->FindNextChild(find_, &info)) {
      Close();
      return false;
    }
    current_ = Entry::From(info);
    return true;
  }

  detail::Link link_;
  KAZFindHandle find_ = nullptr;
  Entry current_;
  bool hasCurrent_ = false;
};

// ---- Mounted roots ---------------------------------------------------------------------------

// A mounted root; unmounted on destruction. Paths of its methods lie inside the root.
class Mount {
 public:
  Mount() = default;
  Mount(detail::Link link, uint32_t id) : link_(std::move(link)), id_(id) {}
  ~Mount() { Unmount(); }
  Mount(Mount&& other) noexcept { *this = std::move(other); }
  Mount& operator=(Mount&& other) noexcept {
    if (this != &other) {
      Unmount();
      link_ = std::exchange(other.link_, detail::Link());
      id_ = std::exchange(other.id_, 0u);
    }
    return *this;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  explicit operator bool() const { return id_ != 0; }
  uint32_t id() const { return id_; }

  // Gives up ownership: the root stays mounted until Uninit.
  uint32_t Release() { return std::exchange(id_, 0u); }

  std::error_code Unmount() {
    const uint32_t id = std::exchange(id_, 0u);
    KAZ* root = link_.live();
    if (id == 0 || root == nullptr) return std::error_code();
    const detail::Attempt attempt = link_.Begin();
    if (!root->Unmount(id)) return attempt.Failed();
    return std::error_code();
  }

  // Creates an empty file (and missing parent directories).
  std::error_code CreateFile(std::string_view path, StoreOptions how = {}) {
    return Call(path, [&](KAZ* root, const KAZ_WCHAR* p) {
      return root->CreateFile(id_, p, false, how.filter, how.sliceSize);
    });
  }

  std::error_code CreateDirectory(std::string_view path) {
    return Call(path, [&](KAZ* root, const KAZ_WCHAR* p) {
      return root->CreateFile(id_, p, true, KazCreateFilter::None, 0);
    });
  }

  // Creates the file and stores `size` bytes as its content (an empty file for size 0).
  std::error_code WriteFile(std::string_view path, const void* data, size_t size,
                            StoreOptions how = {}) {
    if (size > 0xFFFFFFFFu) return MakeError(KazError::InvalidArgument);
    return Call(path, [&](KAZ* root, const KAZ_WCHAR* p) {
      if (!root->CreateFile(id_, p, false, how.filter, how.sliceSize)) return false;
      return size == 0 || root->FillFile(id_, p, data, static_cast<uint32_t>(size));
    });
  }
  std::error_code WriteFile(std::string_view path, const std::vector<uint8_t>& data,
                            StoreOptions how = {}) {
    return WriteFile(path, data.data(), data.size(), how);
  }

  // Deletes a file, or a directory with everything below it.
  std::error_code Delete(std::string_view path) {
    return Call(path, [&](KAZ* root, const KAZ_WCHAR* p) { return root->DeleteFile(id_, p); });
  }

  // Re-keys a writable pack (raw key bytes; empty: the default key).
  std::error_code UpdateKey(std::string_view key) {
    KAZ* root = link_.live();
    if (id_ == 0 || root == nullptr) return MakeError(KazError::InvalidArgument);
    const detail::Attempt attempt = link_.Begin();
    if (!root->UpdateKey(id_, detail::KeyBytes(key), static_cast<uint32_t>(key.size()))) {
      return attempt.Failed();
    }
    return std::error_code();
  }

 private:
  template <typename Op>
  std::error_code Call(std::string_view path, Op op) {
    KAZ* root = link_.live();
    if (id_ == 0 || root == nullptr) return MakeError(KazError::InvalidArgument);
    WideString p;
    if (std::error_code ec = detail::Widen(path, &p)) return ec;
    const detail::Attempt attempt = link_.Begin();
    if (!op(root, p.c_str())) return attempt.Failed();
    return std::error_code();
  }

  detail::Link link_;
  uint32_t id_ = 0;
};

// ---- The root --------------------------------------------------------------------------------

struct MountOptions {
  bool readOnly = true;
  std::string key;  // raw key bytes, at most 32; empty: the default key
};

class Root {
 public:
  // Creates a root object through `lib` (not yet initialised). Check with ok().
  explicit Root(const Library& lib = Library::Linked())
      : lib_(lib), session_(std::make_shared<detail::Session>()) {
    if (lib_.create != nullptr && lib_.release != nullptr) root_ = lib_.create();
    session_->root = root_;
    session_->release = lib_.release;
  }
  ~Root() { Reset(); }
  Root(Root&& other) noexcept { *this = std::move(other); }
  Root& operator=(Root&& other) noexcept {
    if (this != &other) {
      Reset();
      lib_ = other.lib_;
      root_ = std::exchange(other.root_, nullptr);
      session_ = std::move(other.session_);
    }
    return *this;
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  bool ok() const { return root_ != nullptr; }
  KAZ* get() const { return root_; }  // the raw interface, for anything not wrapped here
  const Library& library() const { return lib_; }

  std::error_code Init(uint32_t cacheLimit = KazLimit::DefaultCacheLimit) {
    return Run([&] { return root_->Init(cacheLimit); });
  }
  // Unmounts everything; owner objects of this root become empty shells.
  std::error_code Uninit() {
    if (root_->IsInitialized()) ++session_->generation;
    return Run([&] { return root_->Uninit(); });
  }

  std::error_code SetWorkDirectory(std::string_view path) {
    return Call(path, [&](const KAZ_WCHAR* p) { return root_->SetWorkDirectory(p); });
  }
  void SetPacksFirst(bool packsFirst) { root_->SetPacksFirst(packsFirst); }
  void SetCacheLimit(uint32_t bytes) { root_->SetCacheLimit(bytes); }

  // Mounts a directory, a pack, or "archive.zip:dir\pack.kaz" at `mountPoint`.
  Mount MountAt(std::string_view source, std::string_view mountPoint, std::error_code& ec,
                const MountOptions& options = {}) {
    WideString s, m;
    ec = detail::Widen(source, &s);
    if (!ec) ec = detail::Widen(mountPoint, &m);
    if (ec) return Mount();
    if (options.key.size() > KazLimit::MaxKeyLength) {
      ec = MakeError(KazError::InvalidArgument);
      return Mount();
    }
    const detail::Attempt attempt = Begin();
    const uint32_t id = root_->Mount(s.c_str(), m.c_str(), detail::KeyBytes(options.key),
                                     static_cast<uint32_t>(options.key.size()), options.readOnly);
    if (id == 0) ec = attempt.Failed();
    return Mount(Link(), id);
  }

  // Creates a pack at `packPath` (an absolute path that must not exist), mounted writable.
  Mount CreatePack(std::string_view packPath, std::string_view mountPoint, std::error_code& ec,
                   const PackOptions& options = {}) {
    WideString s, m;
    ec = detail::Widen(packPath, &s);
    if (!ec) ec = detail::Widen(mountPoint, &m);
    if (!ec && options.key.size() > KazLimit::MaxKeyLength) ec = MakeError(KazError::InvalidArgument);
    if (ec) return Mount();
    PackCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.unitSize = options.unitSize;
    params.dataStartLow = options.dataStart;
    params.packType = options.packType;
    std::memcpy(params.keyText, options.key.data(), options.key.size());
    params.keyLength = static_cast<uint32_t>(options.key.size());
    const detail::Attempt attempt = Begin();
    const uint32_t id = root_->CreateKAZFile(s.c_str(), &params, m.c_str());
    if (id == 0) ec = attempt.Failed();
    return Mount(Link(), id);
  }

  File Open(std::string_view path, std::error_code& ec) {
    WideString p;
    ec = detail::Widen(path, &p);
    if (ec) return File();
    const detail::Attempt attempt = Begin();
    const uint32_t handle = root_->OpenFile(p.c_str());
    if (handle == 0) ec = attempt.Failed();
    return File(Link(), handle);
  }

  // The whole content of a file.
  std::vector<uint8_t> ReadAll(std::string_view path, std::error_code& ec) {
    File file = Open(path, ec);
    if (ec) return {};
    std::vector<uint8_t> data = file.ReadRest(ec);
    if (ec) data.clear();
    return data;
  }

  bool Exists(std::string_view path) {
    WideString p;
    return !detail::Widen(path, &p) && root_->FileExists(p.c_str());
  }

  Entry Info(std::string_view path, std::error_code& ec) {
    FileInfo info;
    ec = Call(path, [&](const KAZ_WCHAR* p) { return root_->GetFileInfo(p, &info); });
    return ec ? Entry() : Entry::From(info);
  }

  // Lists a directory (of the first root that has it). A missing path or a file sets `ec`; an
  // empty directory gives an empty range without an error.
  Directory List(std::string_view path, std::error_code& ec) {
    WideString p;
    ec = detail::Widen(path, &p);
    if (ec) return Directory();
    FileInfo first;
    const detail::Attempt listing = Begin();
    KAZFindHandle find = root_->FindFirstChild(p.c_str(), &first);
    if (find != nullptr) return Directory(Link(), find, first);
    // No handle: an empty directory, a file, no such path (all three without a code of the
    // library's own), or a listing that failed with one. The path's information tells which.
    const std::error_code listError = listing.Failed();
    FileInfo self;
    const detail::Attempt info = Begin();
    if (!root_->GetFileInfo(p.c_str(), &self)) {
      ec = info.Failed();
    } else if ((self.attributes & KazAttribute::Directory) == 0) {
      ec = MakeError(KazError::NotADirectory);
    } else if (listError != MakeError(KazError::InvalidArgument)) {
      ec = listError;
    }
    return Directory();
  }

  int64_t FileSize(std::string_view path, std::error_code& ec) {
    int32_t size = -1;
    ec = Call(path, [&](const KAZ_WCHAR* p) { return (size = root_->GetFileSize(p)) != -1; });
    return ec ? -1 : static_cast<int64_t>(static_cast<uint32_t>(size));
  }

  // Queues a file for the preload thread.
  std::error_code PreLoad(std::string_view path) {
    WideString p;
    if (std::error_code ec = detail::Widen(path, &p)) return ec;
    root_->PreLoad(p.c_str());
    return std::error_code();
  }

  std::error_code BeginFileSet(uint32_t id) { return Run([&] { return root_->BeginLoadFileSet(id); }); }
  std::error_code EndFileSet(uint32_t id) { return Run([&] { return root_->EndLoadFileSet(id); }); }

  std::error_code OutputSequenceFile(std::string_view path) {
    return Call(path, [&](const KAZ_WCHAR* p) { return root_->OutputSequenceFile(p); });
  }

  // Copies a file or a tree between two mounted roots (paths inside them).
  std::error_code Copy(const Mount& from, std::string_view fromPath, const Mount& to,
                       std::string_view toPath, CopyProgress* progress = nullptr) {
    WideString s, d;
    if (std::error_code ec = detail::Widen(fromPath, &s)) return ec;
    if (std::error_code ec = detail::Widen(toPath, &d)) return ec;
    return Run([&] { return root_->CopyFiles(from.id(), s.c_str(), to.id(), d.c_str(), progress); });
  }

  // Pack information of a pack file, mounted or not.
  std::error_code PackInfoOf(std::string_view packPath, PackInfo* info) {
    return Call(packPath, [&](const KAZ_WCHAR* p) { return root_->GetKAZInfo(p, info); });
  }

 private:
  detail::Attempt Begin() const { return detail::Attempt(root_, lib_.release); }

  template <typename Op>
  std::error_code Run(Op op) {
    const detail::Attempt attempt = Begin();
    return op() ? std::error_code() : attempt.Failed();
  }

  template <typename Op>
  std::error_code Call(std::string_view path, Op op) {
    WideString p;
    if (std::error_code ec = detail::Widen(path, &p)) return ec;
    return Run([&] { return op(p.c_str()); });
  }

  detail::Link Link() const { return detail::Link(session_); }

  void Reset() {
    if (session_) session_->root = nullptr;
    if (root_ != nullptr) lib_.release(std::exchange(root_, nullptr));
  }

  Library lib_;
  std::shared_ptr<detail::Session> session_;
  KAZ* root_ = nullptr;
};

// One pack for Sequence: its path (UTF-8) and raw key (empty: the default key).
struct SequencePack {
  std::string path;
  std::string key;
};

// Rewrites each pack in the order recorded in `sequenceFile` (Root::OutputSequenceFile).
// Succeeds when at least one pack was rewritten.
inline std::error_code Sequence(const Library& lib, std::string_view sequenceFile,
                                const std::vector<SequencePack>& packs) {
  WideString file;
  if (std::error_code ec = detail::Widen(sequenceFile, &file)) return ec;
  std::vector<SequencePackSpec> specs(packs.size());
  for (size_t i = 0; i < packs.size(); ++i) {
    WideString p;
    if (!ToWide(packs[i].path, &p) || p.size() >= KazLimit::MaxPath ||
        packs[i].key.size() > KazLimit::MaxKeyLength) {
      return MakeError(KazError::InvalidArgument);
    }
    std::memset(&specs[i], 0, sizeof(specs[i]));
    std::memcpy(specs[i].packPath, p.c_str(), (p.size() + 1) * sizeof(KAZ_WCHAR));
    std::memcpy(specs[i].keyText, packs[i].key.data(), packs[i].key.size());
    specs[i].keyLength = static_cast<uint32_t>(packs[i].key.size());
  }
  // SequenceKAZ shares the process-wide code; it is read through a root of the same library.
  Root probe(lib);
  if (!probe.ok()) {
    return lib.sequence(file.c_str(), specs.data(), static_cast<uint32_t>(specs.size()))
               ? std::error_code()
               : MakeError(KazError::OutOfMemory);  // not even a root object could be had
  }
  const detail::Attempt attempt(probe.get(), lib.release);
  if (lib.sequence(file.c_str(), specs.data(), static_cast<uint32_t>(specs.size()))) {
    return std::error_code();
  }
  return attempt.Failed();
}

}  // namespace kazpp

#endif  // KAZ_PUBLIC_KAZ_HPP
