/*
 * Keeps a duplicate-free list of (pack ordinal, file index) pairs and serialises it into groups
 * behind a four-byte tag. AddAccess maps the pack to its ordinal, then lets FirstSeen decide
 * whether the pair is appended. WriteFile works on a copy of the list, builds the whole image in
 * memory and writes it in one call, then flushes and overwrites the zero placeholder with the tag.
 */
#include "cache/file_sequence.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/error.h"
#include "foundation/log.h"
#include "foundation/path.h"
#include "io/kaz_io.h"

namespace kaz {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A short write counts as a failure even when the call itself succeeded.
bool WriteAll(KAZ_IO& io, IOHandle h, const uint8_t* data, uint32_t size) {
  uint32_t written = 0;
  if (!io.WriteFile(h, data, size, &written)) return false;
  if (written != size) {
    SetLastErrorCode(WriteFailed);
    return false;
  }
  return true;
}

}  // namespace

bool FileSequence::AddAccess(const PackUuid& pack, uint32_t fileIndex) {
  auto found = packOrdinals_.find(pack);
  uint8_t ordinal;
  if (found == packOrdinals_.end()) {
    if (packOrdinals_.size() >= kMaxPacks) return false;
    // The size before insertion is the next ordinal, so 256 packs use 0 to 255 and fit the 8 bits.
    ordinal = static_cast<uint8_t>(packOrdinals_.size());
    packOrdinals_.emplace(pack, ordinal);
  } else {
    ordinal = found->second;
  }
  if (FirstSeen(ordinal, fileIndex)) sequence_.push_back(Entry{ordinal, fileIndex});
  return true;
}

// Tests and marks in one step, so a second call with the same pair returns false. Index 130 is bit
// 2 of word 2.
bool FileSequence::FirstSeen(uint8_t ordinal, uint32_t fileIndex) {
  if (fileIndex >= kDenseIndices) return seenEntries_.insert({ordinal, fileIndex}).second;
  if (seenBits_.size() <= ordinal) seenBits_.resize(static_cast<size_t>(ordinal) + 1);
  std::vector<uint64_t>& bits = seenBits_[ordinal];
  const size_t word = fileIndex / 64;
  // At least doubling keeps rising indices from reallocating at each new word; added words start
  // at zero.
  if (word >= bits.size()) bits.resize(std::max(word + 1, 2 * bits.size()), 0);
  const uint64_t bit = uint64_t{1} << (fileIndex % 64);
  if ((bits[word] & bit) != 0) return false;
  bits[word] |= bit;
  return true;
}

// Ordinals restart at 0 afterwards, so marks left behind would hide files of whichever pack gets
// the ordinal next.
void FileSequence::Clear() {
  sequence_.clear();
  seenBits_.clear();
  seenEntries_.clear();
  packOrdinals_.clear();
}

bool FileSequence::WriteFile(KAZ_IO& io, const std::u16string& path, bool sorted) const {
  bool ok = false;
  IOHandle h = 0;
  if (PathExists(path) && !io.SetAttributes(path, kAttrNormal)) {
    SetLastErrorCode(SetAttributesFailed);
  } else if ((h = io.OpenFile(path, true, true, kCreateAlways)) == 0) {
    SetLastErrorCode(CreateFailed);
  } else {
    Buffer buffer;
    // Worst case: every entry opens its own group, costing a 20-byte header and a 4-byte index.
    uint64_t bound = 4 + 24ull * sequence_.size();
    if (bound <= UINT32_MAX && buffer.SetBufferSize(static_cast<uint32_t>(bound))) {
      uint8_t* out = buffer.Data();
      PutU32(out, 0);
      PackUuid byOrdinal[kMaxPacks] = {};
      for (const auto& [uuid, ordinal] : packOrdinals_) byOrdinal[ordinal] = uuid;

      std::vector<Entry> entries(sequence_);
      if (sorted) {
        // Stability keeps each pack's files in order of first opening.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.packOrdinal < b.packOrdinal; });
      }
      // Groups are delimited by a change of pack ordinal. (Ordinals map one to one to UUIDs.)
      size_t groupStart = 4;
      size_t cursor = 4;
      uint32_t count = 0;
      int currentOrdinal = -1;
      // Fills in the header reserved at groupStart, once the count is known. Entries (0,5), (0,9),
      // (1,2) put headers at 4 and 32 and end at 56.
      auto closeGroup = [&]() {
        if (count == 0) return;
        std::copy(byOrdinal[currentOrdinal].begin(), byOrdinal[currentOrdinal].end(), out + groupStart);
        PutU32(out + groupStart + 16, count);
        groupStart = cursor;
      };
      for (const Entry& e : entries) {
        if (e.packOrdinal != currentOrdinal) {
          closeGroup();
          currentOrdinal = e.packOrdinal;
          count = 0;
          groupStart = cursor;
          cursor += 20;
        }
        PutU32(out + cursor, e.fileIndex);
        cursor += 4;
        ++count;
      }
      // The loop closes a group only when the next begins, so the last one is closed here.
      closeGroup();
      const uint32_t total = static_cast<uint32_t>(cursor);

      static const uint8_t kTag[4] = {'D', 'A', 'T', 'A'};
      if (WriteAll(io, h, out, total)) {
        if (!io.FlushFile(h)) {
          SetLastErrorCode(FlushFailed);
        } else if (io.SeekFile(h, 0, kSeekBegin) == 0 && WriteAll(io, h, kTag, 4)) {
          ok = true;
        }
      }
    }
    if (!io.CloseFile(h)) SetLastErrorCode(CloseFailed);
  }
  if (!ok) {
    LogError(u"FileSequence::WriteFile() 输出文件访问序列到文件%s失败", path.c_str());
  }
  return ok;
}

}  // namespace kaz
