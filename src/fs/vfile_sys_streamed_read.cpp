// VFileSys: unsliced zlib and LZMA files read through one stream decode per open file (a zlib
// file's stream checked whole once, before any of its bytes is delivered; a closed file's stream
// handed on to the next open of the file that goes on from there), and unsliced AES files by
// decrypting only the blocks a read needs.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "filters/aes_filter.h"
#include "filters/rw_filter.h"
#include "foundation/error.h"
#include "foundation/log.h"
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
  return entry.sliceSize == 0 &&
         (entry.filterType == kFilterZlib || entry.filterType == kFilterLzma || entry.filterType == kFilterAes) &&
         (entry.contentSize > streamedDecodeSize.load(std::memory_order_relaxed) ||
          delivery > kMaxKeptDecodedBytes);
}

bool VFileSys::FetchStreamed(DecodedStretch& kept, const FileEntry& entry, uint32_t start,
                             uint32_t length, Buffer& out, uint32_t* dataStart) {
  if (kept.stream == nullptr || !kept.stream->Serves(entry.index, entry.storedSize, entry.contentSize)) {
    Forget(kept);
    // Read before the stream is made or taken: a change after this makes it stale.
    kept.streamGeneration = dataGeneration_.load(std::memory_order_acquire);
    kept.streamFirstBlock = entry.firstBlock;
    // The stream a closed handle of the file left where this fetch begins, or after: it was
    // checked when it was made, and the stored bytes have not changed since.
    kept.stream = TakeSpareStream(entry, start);
    if (kept.stream != nullptr) return kept.stream->Fetch(start, length, out, dataStart);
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
    // No byte of the stream is delivered before its check sum has been found right.
    if (!CheckStream(entry, *kept.stream)) {
      kept.stream.reset();
      return false;
    }
  }
  return kept.stream->Fetch(start, length, out, dataStart);
}

void VFileSys::SetStreamAside(uint32_t fileIndex, DecodedStretch& kept) {
  std::unique_ptr<UnslicedStream> stream;
  if (kept.stream != nullptr && kept.stream->InProgress()) stream = std::move(kept.stream);
  const uint64_t generation = kept.streamGeneration;
  const uint64_t firstBlock = kept.streamFirstBlock;
  Forget(kept);
  if (stream == nullptr) return;
  // Whatever is not kept (this stream, or the oldest spare) is freed after the lock is let go.
  SpareStream spare{fileIndex, firstBlock, generation, std::move(stream)};
  SpareStream dropped;
  try {
    platform::ScopedLock hold(sparesLock_);
    // Under the lock, so that a ForgetDecoded either sees this spare or has counted past it.
    if (generation != dataGeneration_.load(std::memory_order_acquire)) return;
    if (spareStreams_.size() >= kSpareStreams) {
      dropped = std::move(spareStreams_.front());
      spareStreams_.erase(spareStreams_.begin());
    }
    spareStreams_.push_back(std::move(spare));
  } catch (const std::bad_alloc&) {
    // Nothing set aside: the next open of the file decodes from its start.
  }
}

std::unique_ptr<UnslicedStream> VFileSys::TakeSpareStream(const FileEntry& entry, uint32_t start) {
  platform::ScopedLock hold(sparesLock_);
  const uint64_t generation = dataGeneration_.load(std::memory_order_acquire);
  auto best = spareStreams_.end();
  for (auto it = spareStreams_.begin(); it != spareStreams_.end(); ++it) {
    if (it->generation == generation && it->fileIndex == entry.index && it->firstBlock == entry.firstBlock &&
        it->stream->Serves(entry.index, entry.storedSize, entry.contentSize) && it->stream->Continues(start) &&
        (best == spareStreams_.end() || it->stream->Position() > best->stream->Position())) {
      best = it;
    }
  }
  if (best == spareStreams_.end()) return nullptr;
  std::unique_ptr<UnslicedStream> taken = std::move(best->stream);
  spareStreams_.erase(best);
  return taken;
}

// The outcome of checking one entry's stored stream, for the entry as it was stored then.
struct VFileSys::StreamCheck {
  uint64_t firstBlock = 0;
  uint32_t storedSize = 0;
  uint32_t contentSize = 0;
  platform::CriticalSection lock;  // held for the check's decode; guards what follows
  bool done = false;
  bool sound = false;
  int32_t code = Success;  // when done and not sound

  bool Describes(const FileEntry& entry) const {
    return firstBlock == entry.firstBlock && storedSize == entry.storedSize && contentSize == entry.contentSize;
  }
};

bool VFileSys::CheckStream(const FileEntry& entry, UnslicedStream& stream) {
  if (entry.filterType != kFilterZlib) return true;
  std::shared_ptr<StreamCheck> check;
  try {
    platform::ScopedLock hold(checksLock_);
    std::shared_ptr<StreamCheck>& slot = streamChecks_[entry.index];
    if (slot == nullptr || !slot->Describes(entry)) {
      slot = std::make_shared<StreamCheck>();
      slot->firstBlock = entry.firstBlock;
      slot->storedSize = entry.storedSize;
      slot->contentSize = entry.contentSize;
    }
    check = slot;
  } catch (const std::bad_alloc&) {
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  platform::ScopedLock hold(check->lock);
  if (!check->done) {
    if (stream.Check()) {
      check->done = true;
      check->sound = true;
    } else if (stream.SourceFailed()) {
      return false;  // the engine has logged it; a later read tries again
    } else {
      check->done = true;
      check->code = GetLastErrorCode();
    }
  }
  if (check->sound) return true;
  SetLastErrorCode(check->code);
  LogError(u"VFileSys::InternalReadFile() 解压未分片文件失败，srcSize:%u，destSize:%u", entry.storedSize,
           entry.contentSize);
  return false;
}

bool VFileSys::CheckAesShape(const FileEntry& entry, uint8_t* padding, int32_t* shapeCode) {
  constexpr uint32_t kBlock = 16;
  const uint32_t m = entry.storedSize;
  *shapeCode = EmptyInput;
  if (m <= 1 || m % kBlock != 1) return false;
  uint32_t read = 0;
  if (!engine_.InternalReadFile(entry.index, m - 1, padding, 1, &read)) {
    *shapeCode = 0;
    return false;
  }
  if (read != 1 || *padding >= kBlock) return false;
  *shapeCode = ReadFailed;
  return m - 1 - *padding == entry.contentSize;
}

// The stored form of an unsliced AES file: its content in 16-byte blocks, each encrypted on its
// own (the last one filled up with zeros), then one byte, the number of those zeros. Its shape is
// checked as the whole decode checks it (same codes, same line), then only the blocks holding
// [start, start + length) are read and decrypted. A handle checks the shape once (a change of
// the file's data forgets it, as it forgets everything decoded).
bool VFileSys::FetchAesBlocks(DecodedStretch& kept, const FileEntry& entry, uint32_t start, uint32_t length,
                              Buffer& out, uint32_t* dataStart) {
  constexpr uint32_t kBlock = 16;
  const uint32_t m = entry.storedSize;
  const auto fail = [&](int32_t code) {
    if (code != Success) SetLastErrorCode(code);
    LogError(u"VFileSys::InternalReadFile() 解压未分片文件失败，srcSize:%u，destSize:%u", m, entry.contentSize);
    return false;
  };
  IRWFilter* filter = filterMgr_.GetFilter(kFilterAes);
  if (filter == nullptr) return false;
  uint32_t read = 0;
  if (kept.aesSoundIndex != entry.index) {
    uint8_t padding = 0;
    int32_t shapeCode = 0;
    if (!CheckAesShape(entry, &padding, &shapeCode)) return shapeCode != 0 && fail(shapeCode);
    kept.aesSoundIndex = entry.index;
  }

  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + (length != 0 ? length : 1), entry.contentSize);
  const uint32_t from = start / kBlock * kBlock;
  const uint32_t to = static_cast<uint32_t>((end + kBlock - 1) / kBlock * kBlock);  // within m - 1
  if (!out.SetBufferSize(to - from)) return false;
  if (!engine_.InternalReadFile(entry.index, from, out.Data(), to - from, &read)) return false;
  if (read != to - from) return fail(ReadFailed);
  if (!static_cast<AESFilter*>(filter)->DecryptBlocks(out.Data(), out.Data(), to - from)) return fail(Success);
  out.SetSize(static_cast<uint32_t>(end - from));
  *dataStart = from;
  return true;
}

}  // namespace kaz
