// The per-pack filter manager: one instance of each filter, handed out by filter type id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "filters/rw_filter.h"

namespace kaz {

// Owns one ZlibFilter (id 1), one LZMAFilter (id 2) and one AESFilter (id 3) keyed with the
// pack's key text. Filters handed out stay owned by the manager and live until Clear, a new Init
// or destruction. Not thread-safe: used by one pack under the root's lock.
class RWFilterMgr {
 public:
  RWFilterMgr() = default;
  ~RWFilterMgr();
  RWFilterMgr(const RWFilterMgr&) = delete;
  RWFilterMgr& operator=(const RWFilterMgr&) = delete;

  // Creates the three filters and gives `keyText` (keyLength bytes, not owned, 1 to 32) to the
  // AES filter; clears first when already initialised. On failure (error 1 for a null, empty or
  // over-long key, 47 when the key schedule fails) everything is cleared and false returned.
  bool Init(const uint8_t* keyText, uint32_t keyLength);

  // The filter of type `id` (owned by the manager), or null with error 17 when there is none:
  // ids other than 1, 2 and 3, or the manager is not initialised.
  IRWFilter* GetFilter(int32_t id);

  // Re-keys the AES filter with `keyText`; the compression filters are unaffected. False with
  // error 17 when there is no AES filter (not initialised), else the result of AESFilter::SetKey.
  bool UpdateKey(const uint8_t* keyText, uint32_t keyLength);

  // Destroys every filter; GetFilter fails until the next successful Init.
  void Clear();

  bool IsInitialised() const { return initialised_; }

 private:
  std::map<int32_t, std::unique_ptr<IRWFilter>> filters_;
  bool initialised_ = false;
};

// The most that `inputSize` stored bytes can decode to through the filter of type `filterType`:
// the bound of the zlib or LZMA filter, else the input size (AES gives back fewer bytes than it
// is given).
uint64_t MaxDecodedSize(uint8_t filterType, uint32_t inputSize);

}  // namespace kaz
