// VFileSys: file content written in pieces, and stored bytes copied between packs in pieces.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "filters/aes_filter.h"
#include "filters/lzma_filter.h"
#include "filters/parallel_encoder.h"
#include "filters/zlib_stream_encoder.h"
#include "foundation/error.h"
#include "fs/vfile_sys.h"
#include "pack/byte_order.h"

namespace kaz {

namespace {

// Stored bytes move between packs in pieces of this size.
constexpr uint32_t kStoredCopyPiece = 1u << 20;

std::atomic<uint32_t> streamedLzmaSize{VFileSys::kStreamedLzmaSize};

// An unsliced AES file's blocks are encrypted and stored in runs of this many bytes.
constexpr uint32_t kAesRun = 64 * 1024;

// Slice bytes a writer lets the encoder hold at once (inputs waiting or being encoded; each
// holds its result too until it is written): up to two slices per thread while they fit. Two
// slices more than threads keep every thread busy while the oldest slice is awaited, so where
// the bytes do not allow that, fewer threads are used.
constexpr uint64_t kSlicesInFlight = 48u << 20;

}  // namespace

// Plain files go straight into the engine. A sliced file's table (4 bytes per slice) goes in as
// zeros first and is patched once every slice's encoded size is known; the slices go in between,
// in order, as the encoder hands them back. An unsliced zlib file's stream goes in as it is
// made, and an unsliced AES file block by block (each 16-byte block is encrypted on its own, the
// last one padded with zeros and followed by the padding count); a large unsliced LZMA file's
// content goes to the streaming encoder, whose stream of the content as it is goes in as it is
// made (and is replaced at the end when the converted stream wins). Otherwise an unsliced
// filtered file is gathered and encoded whole at the end.
class VFileSys::PackContentWriter : public ContentWriter {
 public:
  // With `old`, the file's stored bytes are replaced (see BeginReplaceFileData); with `filter`,
  // that filter encodes instead of the pack's own one of the file's type.
  PackContentWriter(VFileSys* owner, uint32_t size, IRWFilter* filter = nullptr,
                    VFileSysBase::ReplacedData* old = nullptr)
      : owner_(owner), size_(size), filter_(filter), old_(old) {}
  ~PackContentWriter() override {
    if (!finished_) EndWrite();
  }

  bool Start(const std::u16string& path) {
    const FileEntry* entry = owner_->engine_.FindEntry(path);
    if (entry == nullptr) return false;
    if (entry->IsDirectory()) {
      SetLastErrorCode(IsDirectory);
      return false;
    }
    path_ = path;
    const bool filtered = (entry->flags & kEntryFiltered) != 0;
    sliceSize_ = filtered ? entry->sliceSize : 0;
    if (filtered && filter_ == nullptr) {
      filter_ = owner_->filterMgr_.GetFilter(entry->filterType);
      if (filter_ == nullptr) return false;
    }
    if (!filtered) filter_ = nullptr;
    if (filtered && sliceSize_ == 0 && entry->filterType == kFilterZlib && size_ != 0 && old_ == nullptr) {
      // zlib's stream goes into the pack as it is made.
      if (!owner_->engine_.BeginFileData(path)) return false;
      streaming_ = true;
      VFileSysBase* engine = &owner_->engine_;
      zlib_ = std::make_unique<ZlibStreamEncoder>(
          [engine](const uint8_t* bytes, uint32_t count) { return engine->AppendFileData(bytes, count); });
      return true;
    }
    if (filtered && sliceSize_ == 0 && entry->filterType == kFilterAes && size_ != 0 && old_ == nullptr) {
      if (!aesRun_.SetBufferSize(std::min(size_, kAesRun) + kAesBlock)) return false;
      if (!owner_->engine_.BeginFileData(path)) return false;
      streaming_ = true;
      aes_ = static_cast<AESFilter*>(filter_);
      return true;
    }
    if (filtered && sliceSize_ == 0 && entry->filterType == kFilterLzma && size_ != 0 && old_ == nullptr &&
        size_ >= streamedLzmaSize.load(std::memory_order_relaxed)) {
      // Both passes read the content as it arrives. Without threads for them, the content is
      // gathered and encoded whole as below.
      if (entry->firstBlock != 0) {
        SetLastErrorCode(AlreadyAllocated);
        return false;
      }
      lzmaSink_.engine = &owner_->engine_;
      lzma_ = std::make_unique<LZMAStreamEncoder>(size_);
      if (lzma_->Start(&lzmaSink_)) {
        if (!owner_->engine_.BeginFileData(path)) return false;
        streaming_ = true;
        return true;
      }
      lzma_.reset();
    }
    if (filtered && sliceSize_ == 0) {
      if (old_ != nullptr) {  // replacing is done in pieces only
        SetLastErrorCode(InvalidArgument);
        return false;
      }
      if (entry->firstBlock != 0) {
        SetLastErrorCode(AlreadyAllocated);
        return false;
      }
      return whole_.SetBufferSize(size_);
    }
    const bool begun = old_ != nullptr ? owner_->engine_.BeginReplaceFileData(path, old_)
                                       : owner_->engine_.BeginFileData(path);
    if (!begun) return false;
    streaming_ = true;
    if (!filtered) return true;
    const uint32_t slices =
        static_cast<uint32_t>((static_cast<uint64_t>(size_) + sliceSize_ - 1) / sliceSize_);
    const bool stateless = entry->filterType == kFilterZlib || entry->filterType == kFilterLzma;
    uint32_t threads = stateless && size_ > sliceSize_ ? EncodeThreadCount() : 1;
    threads = std::min(threads, std::max<uint32_t>(slices, 1));
    const uint32_t window = static_cast<uint32_t>(
        std::max<uint64_t>(3, std::min<uint64_t>(2ull * threads, kSlicesInFlight / sliceSize_)));
    if (threads + 2 > window) threads = std::max<uint32_t>(1, window - 2);
    encoder_ = std::make_unique<ParallelEncoder>(filter_, threads, window);
    try {
      table_.assign(4ull * slices, 0);
    } catch (const std::bad_alloc&) {
      SetLastErrorCode(OutOfMemory);
      return false;
    }
    return table_.empty() || Engine(owner_->engine_.AppendFileData(table_.data(), static_cast<uint32_t>(table_.size())));
  }

  bool Append(const uint8_t* bytes, uint32_t count) override {
    if (failed_ || finished_ || count > size_ - received_) return Fail(InvalidArgument);
    if (filter_ == nullptr) {
      received_ += count;
      return Engine(owner_->engine_.AppendFileData(bytes, count));
    }
    if (zlib_ != nullptr) {
      received_ += count;
      return ZlibStep(zlib_->Feed(bytes, count));
    }
    if (aes_ != nullptr) {
      received_ += count;
      return AesFeed(bytes, count);
    }
    if (lzma_ != nullptr) {
      received_ += count;
      return LzmaStep(lzma_->Feed(bytes, count));
    }
    if (sliceSize_ == 0) {
      std::memcpy(whole_.Data() + received_, bytes, count);
      received_ += count;
      return true;
    }
    while (count > 0) {
      const uint32_t sliceEnd = static_cast<uint32_t>(
          std::min<uint64_t>(static_cast<uint64_t>(received_ / sliceSize_) * sliceSize_ + sliceSize_, size_));
      const uint32_t want = sliceEnd - received_;  // bytes still missing from this slice
      if (pending_.empty() && count >= want && received_ % sliceSize_ == 0) {
        if (!Submit(bytes, want)) return false;  // a whole slice in the caller's bytes
      } else {
        const uint32_t n = std::min(count, want);
        pending_.insert(pending_.end(), bytes, bytes + n);
        received_ += n;
        bytes += n;
        count -= n;
        if (received_ == sliceEnd) {
          const bool ok = SubmitPending();
          if (!ok) return false;
        }
        continue;
      }
      received_ += want;
      bytes += want;
      count -= want;
    }
    return true;
  }

  bool Finish() override {
    if (failed_ || finished_ || received_ != size_) return Fail(InvalidArgument);
    if (zlib_ != nullptr) {
      if (!ZlibStep(zlib_->Finish()) || !Engine(owner_->engine_.FinishFileData(size_))) return false;
      finished_ = true;
      return true;
    }
    if (aes_ != nullptr) {
      // The whole blocks held, the last block padded with zeros, then the count of padding
      // bytes in the clear.
      const uint32_t held = aesRun_.Size();
      const uint32_t whole = held / kAesBlock * kAesBlock;
      if (whole != 0 && !AesStore(whole)) return false;
      const uint32_t tail = held - whole;
      uint8_t last[kAesBlock + 1] = {};
      uint32_t n = 1;
      if (tail != 0) {
        std::memcpy(last, aesRun_.Data() + whole, tail);
        if (!aes_->EncryptBlocks(last, last, kAesBlock)) return Fail(GetLastErrorCode());
        n += kAesBlock;
      }
      last[n - 1] = static_cast<uint8_t>(tail == 0 ? 0 : kAesBlock - tail);
      if (!Engine(owner_->engine_.AppendFileData(last, n)) || !Engine(owner_->engine_.FinishFileData(size_))) {
        return false;
      }
      finished_ = true;
      return true;
    }
    if (lzma_ != nullptr) {
      const bool stored = lzma_->Finish();
      lzma_.reset();
      if (!LzmaStep(stored) || !Engine(owner_->engine_.FinishFileData(size_))) return false;
      finished_ = true;
      return true;
    }
    if (filter_ != nullptr && sliceSize_ == 0) {
      whole_.SetSize(size_);
      Buffer stored;
      const bool encoded = filter_->Encode(whole_, stored);
      whole_.Free();
      if (!encoded) return Fail(GetLastErrorCode());
      finished_ = owner_->engine_.WriteFile(path_, stored.Data(), stored.Size(), size_);
      return finished_;
    }
    if (encoder_ != nullptr) {
      while (encoder_->Pending()) {
        if (!TakeOne()) return false;
      }
      if (!table_.empty() &&
          !Engine(owner_->engine_.PatchFileData(0, table_.data(), static_cast<uint32_t>(table_.size())))) {
        return false;
      }
    }
    if (!Engine(owner_->engine_.FinishFileData(size_))) return false;
    finished_ = true;
    return true;
  }

 private:
  bool Fail(int32_t code) {
    failed_ = true;
    SetLastErrorCode(code);
    EndWrite();
    return false;
  }
  // A step of the engine: on failure the engine has already ended the write.
  bool Engine(bool ok) {
    if (!ok) {
      failed_ = true;
      streaming_ = false;
    }
    return ok;
  }
  // Gives up the engine's write, once: a later write of the pack is not this writer's.
  void EndWrite() {
    if (streaming_) owner_->engine_.AbortFileData();
    streaming_ = false;
  }

  // A step of the LZMA stream encoder: the engine has ended the write when one of its calls
  // failed; else the write is given up here.
  bool LzmaStep(bool ok) {
    if (ok) return true;
    const int32_t code = GetLastErrorCode();
    lzma_.reset();
    if (!owner_->engine_.FileDataOpen()) streaming_ = false;
    return Fail(code);
  }

  // The engine's open write, as the LZMA stream encoder uses it.
  struct EngineSink : StoredSink {
    VFileSysBase* engine = nullptr;
    bool Append(const uint8_t* bytes, uint32_t count) override { return engine->AppendFileData(bytes, count); }
    bool Read(uint32_t offset, uint8_t* dest, uint32_t count) override {
      return engine->ReadFileData(offset, dest, count);
    }
    bool Patch(uint32_t offset, const uint8_t* bytes, uint32_t count) override {
      return engine->PatchFileData(offset, bytes, count);
    }
    bool Truncate(uint32_t size) override { return engine->TruncateFileData(size); }
  };

  // A step of the zlib stream: its sink may have failed in the engine (which ended the write)
  // or zlib itself.
  bool ZlibStep(bool ok) {
    if (!ok) {
      failed_ = true;
      EndWrite();
    }
    return ok;
  }

  // Gathers what arrives into runs of kAesRun bytes, each encrypted and stored once full; the
  // rest waits for the end of the write.
  bool AesFeed(const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
      const uint32_t held = aesRun_.Size();
      const uint32_t n = std::min(count, kAesRun - held);
      std::memcpy(aesRun_.Data() + held, bytes, n);
      bytes += n;
      count -= n;
      aesRun_.SetSize(held + n);
      if (aesRun_.Size() == kAesRun && !AesStore(kAesRun)) return false;
    }
    return true;
  }
  // Encrypts and stores the first `count` bytes held (whole blocks).
  bool AesStore(uint32_t count) {
    if (!aes_->EncryptBlocks(aesRun_.Data(), aesRun_.Data(), count)) return Fail(GetLastErrorCode());
    if (!Engine(owner_->engine_.AppendFileData(aesRun_.Data(), count))) return false;
    aesRun_.SetSize(0);
    return true;
  }

  bool Submit(const uint8_t* bytes, uint32_t count) {
    while (encoder_->Full()) {
      if (!TakeOne()) return false;
    }
    encoder_->Submit(bytes, count);
    return true;
  }
  bool SubmitPending() {
    const bool ok = Submit(pending_.data(), static_cast<uint32_t>(pending_.size()));
    pending_.clear();
    return ok;
  }
  // The oldest encoded slice goes into the pack and its size into the table.
  bool TakeOne() {
    Buffer slice;
    if (!encoder_->Next(&slice)) return Fail(GetLastErrorCode());
    StoreU32(table_.data() + 4ull * taken_, slice.Size());
    ++taken_;
    return Engine(owner_->engine_.AppendFileData(slice.Data(), slice.Size()));
  }

  VFileSys* owner_;
  uint32_t size_;
  std::u16string path_;
  uint32_t received_ = 0;
  uint32_t sliceSize_ = 0;
  IRWFilter* filter_ = nullptr;
  VFileSysBase::ReplacedData* old_ = nullptr;
  std::unique_ptr<ParallelEncoder> encoder_;
  std::unique_ptr<ZlibStreamEncoder> zlib_;
  static constexpr uint32_t kAesBlock = 16;
  AESFilter* aes_ = nullptr;  // an unsliced AES file: encrypted as it arrives
  EngineSink lzmaSink_;
  std::unique_ptr<LZMAStreamEncoder> lzma_;  // an unsliced LZMA file: encoded as it arrives
  Buffer aesRun_;             // bytes received and not yet encrypted (below kAesRun)
  std::vector<uint8_t> table_;
  std::vector<uint8_t> pending_;  // the bytes of a slice that arrived in several pieces
  uint32_t taken_ = 0;
  Buffer whole_;
  bool streaming_ = false;  // the engine has the write open
  bool failed_ = false;
  bool finished_ = false;
};

void VFileSys::SetStreamedLzmaSizeForTesting(uint32_t size) {
  streamedLzmaSize.store(size != 0 ? size : kStreamedLzmaSize, std::memory_order_relaxed);
}

std::unique_ptr<ContentWriter> VFileSys::OpenContentWriter(const std::u16string& path, uint32_t contentSize) {
  DropSpareStreams();
  auto writer = std::make_unique<PackContentWriter>(this, contentSize);
  if (!writer->Start(path)) return nullptr;
  return writer;
}

bool VFileSys::ReencryptSliced(uint32_t fileIndex, IRWFilter* newKey, VFileSysBase::ReplacedData* old) {
  const FileEntry* entry = engine_.GetEntry(fileIndex);
  if (entry == nullptr) return false;
  const uint32_t size = entry->contentSize;
  PackContentWriter writer(this, size, newKey, old);
  if (!writer.Start(engine_.PathOf(*entry))) return false;
  // Whole slices are decoded from the old stored bytes, which stay in place until the end.
  Buffer content;
  for (uint32_t at = 0; at < size;) {
    uint32_t dataStart = 0;
    const uint32_t want = std::min(size - at, entry->sliceSize);
    if (!InternalReadFile(fileIndex, at, want, content, &dataStart) || dataStart > at ||
        content.Size() - (at - dataStart) < want) {
      if (GetLastErrorCode() == Success) SetLastErrorCode(ReadFailed);
      return false;
    }
    const uint32_t n = std::min(content.Size() - (at - dataStart), size - at);
    if (!writer.Append(content.Data() + (at - dataStart), n)) return false;
    at += n;
  }
  return writer.Finish();
}

bool VFileSys::CopyStoredData(VFileSys& from, const std::u16string& fromPath, const std::u16string& path) {
  const FileEntry* source = from.engine_.FindEntry(fromPath);
  if (source == nullptr) return false;
  if (source->IsDirectory()) {
    SetLastErrorCode(IsDirectory);
    return false;
  }
  const uint32_t index = source->index;
  const uint32_t storedSize = source->storedSize;
  const uint32_t contentSize = source->contentSize;
  DropSpareStreams();
  if (!engine_.BeginFileData(path)) return false;
  std::vector<uint8_t> piece(std::min(storedSize, kStoredCopyPiece));
  for (uint32_t at = 0; at < storedSize;) {
    const uint32_t n = std::min(storedSize - at, kStoredCopyPiece);
    uint32_t read = 0;
    const bool delivered = from.engine_.InternalReadFile(index, at, piece.data(), n, &read);
    if (!delivered || read != n) {
      if (delivered) SetLastErrorCode(ReadFailed);  // the stored bytes ended early
      engine_.AbortFileData();
      return false;
    }
    if (!engine_.AppendFileData(piece.data(), n)) return false;
    at += n;
  }
  return engine_.FinishFileData(contentSize);
}

}  // namespace kaz
