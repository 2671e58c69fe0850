// Buffer over the pooled allocator.
#include "foundation/buffer.h"

#include <utility>

#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/mem_pool.h"

namespace kaz {

Buffer::~Buffer() { Free(); }

bool Buffer::SetBufferSize(uint32_t n, bool heapOnly) {
  // Zero bytes on an empty buffer end here with data_ still null, so ObtainBlock is never asked
  // for 0.
  if (n <= capacity_) {
    size_ = 0;
    return true;
  }
  Free();
  bool pooled = false;
  uint8_t* block = ObtainBlock(n, &pooled, heapOnly);
  if (block == nullptr) {
    LogError(u"Buffer::SetBufferSize() 分配内存(%u字节)失败", n);
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  data_ = block;
  // The requested count, not the pooled block's real size: ReleaseBlock derives the class from it.
  // A request of 200000 bytes takes a 1 MiB block of class 1, and 200000 leads back to class 1.
  capacity_ = n;
  size_ = 0;
  pooled_ = pooled;
  return true;
}

void Buffer::Free() {
  if (data_ != nullptr) ReleaseBlock(capacity_, data_, pooled_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  pooled_ = false;
}

void Buffer::Swap(Buffer& other) {
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(pooled_, other.pooled_);
}

}  // namespace kaz
