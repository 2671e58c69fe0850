// VFileSysBase: the layout check of a pack loaded for writing. Every block a session may release
// or write must be a block of one owner only, inside the data area; otherwise new data would land
// on live data, or a table write would cut a file off.
#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <vector>

#include "foundation/error.h"
#include "foundation/log.h"
#include "pack/io_util.h"
#include "pack/vfile_sys_base.h"

namespace kaz {

namespace {

// Block headers that lie close together (at most kJoinGap apart) are read in one call of at most
// kHeaderWindow bytes: a pack of many small files is checked with a few large reads instead of
// one read per file, while the headers of large files are read one by one. One read call costs
// about as much as copying 2 KiB more.
constexpr uint64_t kHeaderWindow = 64 * 1024;
constexpr uint64_t kJoinGap = 2048;

// One block of a live chain and the file index it belongs to.
struct Extent {
  uint64_t begin;
  uint32_t unitCount;
  uint32_t index;
};

std::u16string Decimal(uint64_t value) {
  std::u16string out;
  do {
    out.insert(out.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return out;
}

}  // namespace

bool VFileSysBase::CheckLayout() {
  const uint64_t unit = header_.unitSize;
  // Disjoint blocks of the data area cannot have more units than it: a walk past this sum has
  // met a block twice, so every walk together is bounded by the size of the data area.
  const uint64_t areaUnits = (header_.fdtOffset - header_.dataStart) / unit;

  // Each live chain is walked as a read walks it: until its capacities cover the stored size
  // (its first block at least). All chains advance together, one block per round, so that the
  // headers of one round can be read in offset order and in windows.
  struct Walk {
    const FileEntry* entry;
    uint64_t offset;
    uint64_t covered;
  };
  std::vector<Walk> walks;
  for (const auto& item : pathMap_) {
    if (item.second->firstBlock != 0) walks.push_back(Walk{item.second, item.second->firstBlock, 0});
  }
  std::vector<Extent> live;
  live.reserve(walks.size());
  std::vector<uint8_t> window;
  uint64_t units = 0;
  const FileEntry* invalid = nullptr;
  while (!walks.empty() && invalid == nullptr) {
    // A pack written in path order has its chains in offset order already.
    const auto byOffset = [](const Walk& a, const Walk& b) { return a.offset < b.offset; };
    if (!std::is_sorted(walks.begin(), walks.end(), byOffset)) std::sort(walks.begin(), walks.end(), byOffset);
    std::vector<Walk> next;
    for (const Walk& w : walks) {
      // The header is read only where a block can begin.
      if (w.offset < header_.dataStart || w.offset >= header_.fdtOffset ||
          header_.fdtOffset - w.offset < kBlockHeaderSize) {
        invalid = w.entry;
        break;
      }
    }
    for (size_t i = 0; i < walks.size() && invalid == nullptr;) {
      const uint64_t first = walks[i].offset;
      size_t j = i + 1;
      while (j < walks.size() && walks[j].offset - walks[j - 1].offset <= kJoinGap &&
             walks[j].offset + kBlockHeaderSize - first <= kHeaderWindow) {
        ++j;
      }
      const uint64_t span = walks[j - 1].offset + kBlockHeaderSize - first;
      window.resize(static_cast<size_t>(span));
      if (!ReadAt(*io_, handle_, first, window.data(), static_cast<uint32_t>(span))) {
        LogError(u"VFileSysBase::Load() 读取文件%s的数据块头部失败", slots_[walks[i].entry->index].name.c_str());
        return false;
      }
      for (; i < j; ++i) {
        const Walk& w = walks[i];
        uint32_t unitCount = 0;
        uint64_t following = 0;
        if (!DecodeBlockHeader(window.data() + (w.offset - first), &unitCount, &following) ||
            !CheckBlock(w.offset, unitCount) || (units += unitCount) > areaUnits) {
          invalid = w.entry;
          break;
        }
        live.push_back(Extent{w.offset, unitCount, w.entry->index});
        const uint64_t covered = w.covered + BlockCapacity(unitCount, header_.unitSize);
        if (covered < w.entry->storedSize && following != 0) next.push_back(Walk{w.entry, following, covered});
      }
    }
    walks.swap(next);
  }
  if (invalid != nullptr) {
    LogError(u"VFileSysBase::Load() 文件%s的数据块链无效", slots_[invalid->index].name.c_str());
    SetLastErrorCode(BadBlockTag);
    return false;
  }

  // No two blocks of live chains may share a byte: not two files, nor one chain with itself.
  // Sorted by their start, blocks are disjoint when each starts at or after the previous end.
  const auto byBegin = [](const Extent& a, const Extent& b) { return a.begin < b.begin; };
  if (!std::is_sorted(live.begin(), live.end(), byBegin)) std::sort(live.begin(), live.end(), byBegin);
  for (size_t k = 1; k < live.size(); ++k) {
    if (live[k].begin < live[k - 1].begin + live[k - 1].unitCount * unit) {
      LogError(u"VFileSysBase::Load() 文件%s与文件%s的数据块重叠", slots_[live[k - 1].index].name.c_str(),
               slots_[live[k].index].name.c_str());
      SetLastErrorCode(BadBlockTag);
      return false;
    }
  }

  // A free block that reaches into live data or into an earlier free block is not free space:
  // writing into it would destroy what lies there. It is dropped; the space it claims is lost
  // to the pack, nothing else.
  std::map<uint64_t, uint64_t> kept;  // begin -> end of the free blocks kept so far
  std::deque<FreeBlock> sound;
  for (const FreeBlock& f : freeBlocks_) {
    const uint64_t begin = f.offset;
    const uint64_t end = f.offset + f.unitCount * unit;
    // Among disjoint extents sorted by start the ends ascend too, so only the last one that
    // starts before `end` can reach into [begin, end).
    const auto liveAfter = std::lower_bound(live.begin(), live.end(), end,
                                            [](const Extent& x, uint64_t v) { return x.begin < v; });
    const bool hitsLive =
        liveAfter != live.begin() && std::prev(liveAfter)->begin + std::prev(liveAfter)->unitCount * unit > begin;
    const auto after = kept.lower_bound(end);
    const bool hitsFree = after != kept.begin() && std::prev(after)->second > begin;
    if (hitsLive || hitsFree) {
      LogError(u"VFileSysBase::Load() 偏移%s处的空闲块与其他数据重叠，已从空闲块列表中移除", Decimal(begin).c_str());
      continue;
    }
    kept.emplace(begin, end);
    sound.push_back(f);
  }
  if (sound.size() != freeBlocks_.size()) {
    freeBlocks_.swap(sound);
    header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
  }
  return true;
}

bool VFileSysBase::DropFreeBlocksOnChains(IOHandle h, const PackHeader& header,
                                          const std::vector<ChainStart>& chains,
                                          std::deque<FreeBlock>* blocks) const {
  if (blocks->empty()) return true;
  const uint64_t unit = header.unitSize;
  // As for CheckLayout, the units of all walks together are bounded by the data area's.
  const uint64_t areaUnits = (header.fdtOffset - header.dataStart) / unit;
  uint64_t units = 0;
  std::vector<std::pair<uint64_t, uint64_t>> live;  // begin, end
  for (const ChainStart& chain : chains) {
    uint64_t offset = chain.firstBlock;
    uint64_t covered = 0;
    while (offset != 0 && units <= areaUnits) {
      if (offset < header.dataStart || offset >= header.fdtOffset ||
          header.fdtOffset - offset < kBlockHeaderSize) {
        break;
      }
      uint8_t bytes[kBlockHeaderSize];
      if (!ReadAt(*io_, h, offset, bytes, kBlockHeaderSize)) return false;
      uint32_t unitCount = 0;
      uint64_t following = 0;
      if (!DecodeBlockHeader(bytes, &unitCount, &following) || unitCount == 0 ||
          static_cast<uint64_t>(unitCount) * unit > header.fdtOffset - offset) {
        break;
      }
      units += unitCount;
      live.emplace_back(offset, offset + unitCount * unit);
      covered += BlockCapacity(unitCount, header.unitSize);
      if (covered >= chain.storedSize) break;
      offset = following;
    }
  }
  std::sort(live.begin(), live.end());
  // The greatest end among the extents that begin before each one: a free block [b, e) is hit
  // when some extent begins before e and ends after b.
  std::vector<uint64_t> reach(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    reach[i] = i == 0 ? live[i].second : std::max(reach[i - 1], live[i].second);
  }
  std::deque<FreeBlock> kept;
  for (const FreeBlock& f : *blocks) {
    const uint64_t begin = f.offset;
    const uint64_t end = f.offset + f.unitCount * unit;
    const auto after = std::lower_bound(live.begin(), live.end(), std::make_pair(end, uint64_t{0}));
    const size_t before = static_cast<size_t>(after - live.begin());
    if (before != 0 && reach[before - 1] > begin) {
      LogError(u"VFileSysBase::Load() 偏移%s处的空闲块与其他数据重叠，已从空闲块列表中移除", Decimal(begin).c_str());
      continue;
    }
    kept.push_back(f);
  }
  blocks->swap(kept);
  return true;
}

}  // namespace kaz
