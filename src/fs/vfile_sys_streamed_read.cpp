// VFileSys: unsliced zlib and LZMA files read through one stream decode per open file.
#include <atomic>

#include "filters/rw_filter.h"
#include "foundation/error.h"
#include "fs/unsliced_stream.h"
#include "fs/vfile_sys.h"

namespace kaz {

namespace {

std::atomic<uint32_t> streamedDecodeSize{VFileSys::kStreamedDecodeSize};

}  // namespace

void VFileSys::SetStreamedDecodeSizeForTesting(uint32_t size) {
  streamedDecodeSize.store(size != 0 ? size : kStreamedDecodeSize, std::memory_order_relaxed);
}

bool VFileSys::StreamsUnsliced(const FileEntry& entry, uint64_t delivery) const {
  return entry.sliceSize == 0 && (entry.filterType == kFilterZlib || entry.filterType == kFilterLzma) &&
         (entry.contentSize > streamedDecodeSize.load(std::memory_order_relaxed) ||
          delivery > kMaxKeptDecodedBytes);
}

bool VFileSys::FetchStreamed(DecodedStretch& kept, const FileEntry& entry, uint32_t start,
                             uint32_t length, Buffer& out, uint32_t* dataStart) {
  if (kept.stream == nullptr || !kept.stream->Serves(entry.index, entry.storedSize, entry.contentSize)) {
    Forget(kept);
    const uint32_t fileIndex = entry.index;
    kept.stream = UnslicedStream::Create(
        fileIndex, entry.filterType, entry.storedSize, entry.contentSize,
        [this, fileIndex](uint32_t offset, uint8_t* dest, uint32_t count) {
          uint32_t read = 0;
          if (!engine_.InternalReadFile(fileIndex, offset, dest, count, &read)) return false;
          if (read == count) return true;
          SetLastErrorCode(ReadFailed);
          return false;
        });
    if (kept.stream == nullptr) {
      SetLastErrorCode(InvalidArgument);
      return false;
    }
  }
  return kept.stream->Fetch(start, length, out, dataStart);
}

}  // namespace kaz
