// AES-256-ECB and MD5 from Windows CNG (bcrypt).
#if defined(_WIN32)

#include "platform/crypto.h"

// <windows.h> first: the other system headers build on its types.
#include "platform/win32/windows_api.h"
#include <bcrypt.h>

#include <algorithm>
#include <cstring>

namespace kaz::platform {
namespace {

bool Ok(NTSTATUS status) { return status >= 0; }

// The algorithm providers, opened once per process on first use (thread-safely) and kept open
// until the process ends: closing them from a static destructor could run after bcrypt.dll has
// been detached.
struct Providers {
  BCRYPT_ALG_HANDLE aes = nullptr;
  BCRYPT_ALG_HANDLE md5 = nullptr;

  static const Providers& Get() {
    static const Providers* instance = new Providers();
    return *instance;
  }

 private:
  Providers() {
    if (Ok(::BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
      const wchar_t* mode = BCRYPT_CHAIN_MODE_ECB;
      const ULONG size = static_cast<ULONG>((std::char_traits<wchar_t>::length(mode) + 1) * sizeof(wchar_t));
      if (!Ok(::BCryptSetProperty(aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                                  size, 0))) {
        ::BCryptCloseAlgorithmProvider(aes, 0);
        aes = nullptr;
      }
    } else {
      aes = nullptr;
    }
    if (!Ok(::BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) md5 = nullptr;
  }
};

// CNG takes ULONG lengths; larger inputs go through in chunks of whole blocks.
constexpr uint32_t kMaxChunk = 1u << 30;

}  // namespace

struct Aes256Ecb::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;

  void Drop() {
    if (key != nullptr) ::BCryptDestroyKey(key);
    key = nullptr;
  }

  bool Run(bool encrypt, const uint8_t* in, uint8_t* out, uint32_t size) {
    if (key == nullptr) return false;
    while (size > 0) {
      const uint32_t chunk = std::min(size, kMaxChunk);
      ULONG done = 0;
      // ECB has no initialisation vector; input and output may be the same buffer.
      const NTSTATUS status =
          encrypt ? ::BCryptEncrypt(key, const_cast<PUCHAR>(in), chunk, nullptr, nullptr, 0, out, chunk, &done, 0)
                  : ::BCryptDecrypt(key, const_cast<PUCHAR>(in), chunk, nullptr, nullptr, 0, out, chunk, &done, 0);
      if (!Ok(status) || done != chunk) return false;
      in += chunk;
      out += chunk;
      size -= chunk;
    }
    return true;
  }
};

Aes256Ecb::Aes256Ecb() : impl_(new Impl) {}
Aes256Ecb::~Aes256Ecb() { impl_->Drop(); }

bool Aes256Ecb::SetKey(const uint8_t key[kAes256KeySize]) {
  impl_->Drop();
  const Providers& p = Providers::Get();
  if (p.aes == nullptr) return false;
  uint8_t secret[kAes256KeySize];
  std::memcpy(secret, key, sizeof(secret));
  BCRYPT_KEY_HANDLE handle = nullptr;
  const NTSTATUS status = ::BCryptGenerateSymmetricKey(p.aes, &handle, nullptr, 0, secret, sizeof(secret), 0);
  WipeMemory(secret, sizeof(secret));
  if (!Ok(status)) return false;
  impl_->key = handle;
  return true;
}

bool Aes256Ecb::HasKey() const { return impl_->key != nullptr; }

bool Aes256Ecb::Encrypt(const uint8_t* in, uint8_t* out, uint32_t size) { return impl_->Run(true, in, out, size); }

bool Aes256Ecb::Decrypt(const uint8_t* in, uint8_t* out, uint32_t size) { return impl_->Run(false, in, out, size); }

bool Md5Digest(const void* data, size_t size, uint8_t digest[kMd5Size]) {
  const Providers& p = Providers::Get();
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = p.md5 != nullptr && Ok(::BCryptCreateHash(p.md5, &hash, nullptr, 0, nullptr, 0, 0));
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (ok && size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, kMaxChunk));
    ok = Ok(::BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0));
    bytes += chunk;
    size -= chunk;
  }
  ok = ok && Ok(::BCryptFinishHash(hash, digest, static_cast<ULONG>(kMd5Size), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (!ok) std::memset(digest, 0, kMd5Size);
  return ok;
}

void WipeMemory(void* p, size_t size) { ::SecureZeroMemory(p, size); }

}  // namespace kaz::platform

#endif  // _WIN32
