/*
 * Builds a pack's filters and finds them by type id in a map that owns them. Lookups find nothing
 * until Init succeeds, and Clear empties the map, which ends the life of the pointers handed out.
 * A separate function bounds how far stored bytes can grow when decoded.
 */
#include "filters/rw_filter_mgr.h"

#include <utility>

#include "filters/aes_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"

namespace kaz {

RWFilterMgr::~RWFilterMgr() {
  if (initialised_) Clear();
}

bool RWFilterMgr::Init(const uint8_t* keyText, uint32_t keyLength) {
  if (initialised_) Clear();
  auto aes = std::make_unique<AESFilter>();
  AESFilter* aesRaw = aes.get();
  filters_[kFilterZlib] = std::make_unique<ZlibFilter>();
  filters_[kFilterLzma] = std::make_unique<LZMAFilter>();
  filters_[kFilterAes] = std::move(aes);
  if (!aesRaw->SetKey(keyText, keyLength)) {
    // GetFilter looks at the map and not at initialised_, so filters left here would be handed out
    // despite the failure.
    Clear();
    return false;
  }
  initialised_ = true;
  return true;
}

IRWFilter* RWFilterMgr::GetFilter(int32_t id) {
  auto it = filters_.find(id);
  if (it == filters_.end()) {
    SetLastErrorCode(NoSuchFilter);
    return nullptr;
  }
  return it->second.get();
}

bool RWFilterMgr::UpdateKey(const uint8_t* keyText, uint32_t keyLength) {
  auto it = filters_.find(kFilterAes);
  if (it == filters_.end()) {
    SetLastErrorCode(NoSuchFilter);
    return false;
  }
  // The downcast holds because Init stores nothing but an AESFilter under this id.
  return static_cast<AESFilter*>(it->second.get())->SetKey(keyText, keyLength);
}

void RWFilterMgr::Clear() {
  filters_.clear();
  initialised_ = false;
}

uint64_t MaxDecodedSize(uint8_t filterType, uint32_t inputSize) {
  switch (filterType) {
    case kFilterZlib:
      return ZlibFilter::DecodeBound(inputSize);
    case kFilterLzma:
      return LZMAFilter::DecodeBound(inputSize);
    default:
      return inputSize;
  }
}

}  // namespace kaz
