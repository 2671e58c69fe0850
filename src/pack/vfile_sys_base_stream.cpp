// VFileSysBase: a file's stored bytes written in pieces.
//
// WriteFile takes its blocks first fit from the front of the free list: a free block is taken
// whole unless the bytes still to come leave at least one whole unit of it, and what the free
// list cannot hold goes into one block where the tables begin. Here the bytes still to come are
// not known, but every decision can wait: a block's payload begins at the same place whether it
// is taken whole or split, so bytes go into it as they arrive, and its header (unit count and
// next block) is written once more bytes overflow it or the write finishes. The free list and
// the end of the data area change only when the write finishes, so giving up releases
// everything by leaving them as they are.
#include <algorithm>
#include <cstring>

#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/io_util.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

namespace {

// Payload bytes of a block held back until its header is known, so that a small block goes
// out in one write with its header, as WriteFile writes it.
constexpr uint32_t kStageLimit = 64 * 1024;

}  // namespace

bool VFileSysBase::BeginFileData(const std::u16string& path) {
  if (stream_.open) {
    SetLastErrorCode(AlreadyAllocated);
    return false;
  }
  FileEntry* entry = WritableFile(path);
  if (entry == nullptr) return false;
  if (entry->firstBlock != 0) {
    LogError(u"VFileSysBase::WriteFile() 分配空间失败，文件已被分配空间");
    SetLastErrorCode(AlreadyAllocated);
    return false;
  }
  OpenStream(*entry);
  return true;
}

bool VFileSysBase::BeginReplaceFileData(const std::u16string& path, ReplacedData* old) {
  if (stream_.open) {
    SetLastErrorCode(AlreadyAllocated);
    return false;
  }
  FileEntry* entry = NoteReplacedData(path, old);
  if (entry == nullptr) return false;
  OpenStream(*entry);
  stream_.replacing = true;
  stream_.replaced = old;
  old->written.clear();
  return true;
}

void VFileSysBase::OpenStream(const FileEntry& entry) {
  stream_ = DataStream{};
  stream_.open = true;
  stream_.fileIndex = entry.index;
  stream_.stage.reserve(kBlockHeaderSize + kStageLimit);
  stream_.stage.assign(kBlockHeaderSize, 0);
  if (freeBlocks_.empty()) {
    stream_.atEnd = true;
    stream_.offset = header_.fdtOffset;
    stream_.capacity = UINT64_MAX;
  } else {
    stream_.offset = freeBlocks_.front().offset;
    stream_.capacity = BlockCapacity(freeBlocks_.front().unitCount, header_.unitSize);
  }
}

bool VFileSysBase::StreamWrite(uint64_t offset, const void* bytes, uint32_t count) {
  stream_.touched = true;
  if (!MarkDirty() || !WriteAt(*io_, handle_, offset, bytes, count)) {
    LogError(u"VFileSysBase::WriteFile() 写数据失败");
    return false;
  }
  return true;
}

bool VFileSysBase::StreamFail() {
  AbortFileData();
  return false;
}

// Writes the current block's header and whatever of its payload is still held back.
bool VFileSysBase::StreamCloseBlock(uint32_t unitCount, uint64_t next) {
  DataStream& s = stream_;
  EncodeBlockHeader(unitCount, next, s.stage.data());
  if (s.flushed == 0) {
    if (!StreamWrite(s.offset, s.stage.data(), static_cast<uint32_t>(s.stage.size()))) return false;
  } else if (!StreamWrite(s.offset, s.stage.data(), kBlockHeaderSize)) {
    return false;
  }
  s.done.push_back(StreamBlock{s.offset, s.start, BlockCapacity(unitCount, header_.unitSize)});
  return true;
}

bool VFileSysBase::AppendFileData(const void* bytes, uint32_t count) {
  DataStream& s = stream_;
  if (!s.open) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (s.start + s.bytes + count > UINT32_MAX) {
    SetLastErrorCode(InvalidArgument);
    return StreamFail();
  }
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    if (!s.atEnd && s.bytes == s.capacity) {
      // More bytes than the block holds: it is taken whole, and the chain goes on in the next
      // free block, or where the tables begin.
      const size_t after = s.candidate + 1;
      const uint64_t next = after < freeBlocks_.size() ? freeBlocks_[after].offset : header_.fdtOffset;
      if (!StreamCloseBlock(freeBlocks_[s.candidate].unitCount, next)) return StreamFail();
      s.candidate = after;
      s.start += s.capacity;
      s.bytes = 0;
      s.flushed = 0;
      s.stage.resize(kBlockHeaderSize);
      s.offset = next;
      if (after < freeBlocks_.size()) {
        s.capacity = BlockCapacity(freeBlocks_[after].unitCount, header_.unitSize);
      } else {
        s.atEnd = true;
        s.capacity = UINT64_MAX;
      }
    }
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, s.capacity - s.bytes));
    const size_t staged = s.stage.size() - kBlockHeaderSize;
    if (s.flushed == 0 && staged + take <= kStageLimit) {
      s.stage.insert(s.stage.end(), src, src + take);
    } else {
      if (staged != 0) {
        if (!StreamWrite(s.offset + kBlockHeaderSize + s.flushed, s.stage.data() + kBlockHeaderSize,
                         static_cast<uint32_t>(staged))) {
          return StreamFail();
        }
        s.flushed += staged;
        s.stage.resize(kBlockHeaderSize);
      }
      if (!StreamWrite(s.offset + kBlockHeaderSize + s.flushed, src, take)) return StreamFail();
      s.flushed += take;
    }
    s.bytes += take;
    src += take;
    count -= take;
  }
  return true;
}

template <typename OnDisk, typename OnStage>
bool VFileSysBase::WalkFileData(uint32_t storedOffset, uint32_t count, OnDisk onDisk, OnStage onStage) {
  DataStream& s = stream_;
  if (!s.open) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (static_cast<uint64_t>(storedOffset) + count > s.start + s.bytes) {
    SetLastErrorCode(InvalidArgument);
    return StreamFail();
  }
  uint64_t p = storedOffset;
  const uint64_t end = p + count;
  const auto done = [&p, storedOffset] { return static_cast<uint32_t>(p - storedOffset); };
  auto it = std::upper_bound(s.done.begin(), s.done.end(), p,
                             [](uint64_t v, const StreamBlock& b) { return v < b.start; });
  if (it != s.done.begin()) --it;
  for (; p < end && it != s.done.end(); ++it) {
    const uint64_t blockEnd = it->start + it->capacity;
    if (blockEnd <= p) continue;
    const uint32_t n = static_cast<uint32_t>(std::min(end, blockEnd) - p);
    if (!onDisk(it->offset + kBlockHeaderSize + (p - it->start), done(), n)) return StreamFail();
    p += n;
  }
  if (p < end) {
    // The rest lies in the current block: written already, or still held back.
    const uint64_t within = p - s.start;
    if (within < s.flushed) {
      const uint32_t n = static_cast<uint32_t>(std::min(end - p, s.flushed - within));
      if (!onDisk(s.offset + kBlockHeaderSize + within, done(), n)) return StreamFail();
      p += n;
    }
    if (p < end) {
      onStage(s.stage.data() + kBlockHeaderSize + (p - s.start - s.flushed), done(),
              static_cast<uint32_t>(end - p));
    }
  }
  return true;
}

bool VFileSysBase::PatchFileData(uint32_t storedOffset, const void* bytes, uint32_t count) {
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  return WalkFileData(
      storedOffset, count,
      [this, src](uint64_t at, uint32_t done, uint32_t n) { return StreamWrite(at, src + done, n); },
      [src](uint8_t* staged, uint32_t done, uint32_t n) { std::memcpy(staged, src + done, n); });
}

bool VFileSysBase::ReadFileData(uint32_t storedOffset, void* dest, uint32_t count) {
  uint8_t* to = static_cast<uint8_t*>(dest);
  return WalkFileData(
      storedOffset, count,
      [this, to](uint64_t at, uint32_t done, uint32_t n) { return ReadAt(*io_, handle_, at, to + done, n); },
      [to](const uint8_t* staged, uint32_t done, uint32_t n) { std::memcpy(to + done, staged, n); });
}

bool VFileSysBase::TruncateFileData(uint32_t storedSize) {
  DataStream& s = stream_;
  if (!s.open) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  if (storedSize > s.start + s.bytes) {
    SetLastErrorCode(InvalidArgument);
    return StreamFail();
  }
  if (storedSize <= s.start && !s.done.empty()) {
    // Back to the block holding the last byte kept (the first block when none is kept). A
    // block goes on only once bytes overflow it, so the bytes kept may fill it exactly.
    size_t i = 0;
    while (i + 1 < s.done.size() && s.done[i + 1].start < storedSize) ++i;
    const StreamBlock block = s.done[i];
    s.done.resize(i);
    s.candidate = i;  // the blocks closed so far are the free list's first ones, in order
    s.atEnd = false;
    s.offset = block.offset;
    s.start = block.start;
    s.capacity = block.capacity;
    s.bytes = storedSize - block.start;
    s.flushed = s.bytes;  // all of a closed block's payload is in the pack
    s.stage.resize(kBlockHeaderSize);
    return true;
  }
  const uint64_t keep = storedSize - s.start;
  if (s.flushed == 0) {
    s.stage.resize(kBlockHeaderSize + keep);
  } else {
    s.flushed = std::min(s.flushed, keep);
  }
  s.bytes = keep;
  return true;
}

bool VFileSysBase::FinishFileData(uint32_t contentSize) {
  DataStream& s = stream_;
  if (!s.open) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  FileEntry* entry = GetEntry(s.fileIndex);
  if (entry == nullptr) return StreamFail();
  if (s.start + s.bytes == 0) {  // no chain for an empty stored form
    const bool replacing = s.replacing;
    AbortFileData();
    if (replacing) {
      entry->firstBlock = 0;
      entry->storedSize = 0;
      entry->contentSize = contentSize;
      tablesModified_ = true;
    }
    return true;
  }
  const uint32_t u = header_.unitSize;
  uint32_t units = static_cast<uint32_t>(UnitsForBytes(s.bytes, u));
  // A free block is split only when a whole unit remains.
  const bool whole = !s.atEnd && s.capacity < s.bytes + u;
  if (whole) units = freeBlocks_[s.candidate].unitCount;
  if (!StreamCloseBlock(units, 0)) return StreamFail();

  freeBlocks_.erase(freeBlocks_.begin(), freeBlocks_.begin() + static_cast<std::ptrdiff_t>(s.candidate));
  if (s.atEnd) {
    header_.fdtOffset += static_cast<uint64_t>(units) * u;
    header_.nameTableOffset += static_cast<uint64_t>(units) * u;
  } else if (whole) {
    freeBlocks_.pop_front();
  } else {
    freeBlocks_.front().offset += static_cast<uint64_t>(units) * u;
    freeBlocks_.front().unitCount -= units;
  }
  header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
  entry->firstBlock = s.done.front().offset;
  entry->storedSize = static_cast<uint32_t>(s.start + s.bytes);
  entry->contentSize = contentSize;
  if (s.replaced != nullptr) {
    for (const StreamBlock& b : s.done) {
      s.replaced->written.push_back(
          FreeBlock{b.offset, static_cast<uint32_t>((b.capacity + kBlockHeaderSize) / u)});
    }
  }
  tablesModified_ = true;
  stream_ = DataStream{};
  return true;
}

void VFileSysBase::AbortFileData() {
  if (!stream_.open) return;
  // Bytes may have gone over free blocks' headers and the tables: both are written again.
  if (stream_.touched) tablesModified_ = true;
  stream_ = DataStream{};
}

}  // namespace kaz
