// VFileSysBase: the layout check of a pack loaded for writing, of a backup's tables before a
// repair installs them, and (on request) of a pack loaded read-only. Every block a session may
// release or write must be a block of one owner only, inside the data area; otherwise new data
// would land on live data, or a table write would cut a file off.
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

bool VFileSysBase::CheckLayout(bool report) {
  const uint64_t unit = header_.unitSize;
  // Disjoint blocks of the data area cannot have more units than it: a walk past this sum has
  // met a block twice, so every walk together is bounded by the size of the data area.
  const uint64_t areaUnits = (header_.fdtOffset - header_.dataStart) / unit;

  // Each live chain is walked as a read walks it: until its capacities cover the stored size
  // (its first block at least). All chains advance together, one block per round, so that the
  // headers of one round can be read in offset order and in windows. A chain whose next block
  // is no block of this pack ends there; the others go on, so that every fault is found.
  struct Walk {
    const FileEntry* entry;
    uint64_t offset;
    uint64_t covered;
  };
  struct Broken {
    uint32_t index;
    uint64_t offset;
  };
  std::vector<Walk> walks;
  // In path order, as a pack written in path order has its chains in offset order: from the
  // load in progress, else from the path map.
  const auto add = [&walks](const FileEntry* entry) {
    if (entry->firstBlock != 0) walks.push_back(Walk{entry, entry->firstBlock, 0});
  };
  if (!loadOrder_.empty()) {
    for (const FileEntry* entry : loadOrder_) add(entry);
  } else {
    for (const auto& item : pathMap_) add(item.second);
  }
  std::vector<Extent> live;
  live.reserve(walks.size());
  std::vector<Broken> broken;
  std::vector<uint8_t> window;
  uint64_t units = 0;
  while (!walks.empty()) {
    // A pack written in path order has its chains in offset order already.
    const auto byOffset = [](const Walk& a, const Walk& b) { return a.offset < b.offset; };
    if (!std::is_sorted(walks.begin(), walks.end(), byOffset)) std::sort(walks.begin(), walks.end(), byOffset);
    // The header is read only where a block can begin.
    std::vector<Walk> readable;
    readable.reserve(walks.size());
    for (const Walk& w : walks) {
      if (w.offset < header_.dataStart || w.offset >= header_.fdtOffset ||
          header_.fdtOffset - w.offset < kBlockHeaderSize) {
        broken.push_back(Broken{w.entry->index, w.offset});
      } else {
        readable.push_back(w);
      }
    }
    std::vector<Walk> next;
    bool exhausted = false;
    for (size_t i = 0; i < readable.size();) {
      const uint64_t first = readable[i].offset;
      size_t j = i + 1;
      while (j < readable.size() && readable[j].offset - readable[j - 1].offset <= kJoinGap &&
             readable[j].offset + kBlockHeaderSize - first <= kHeaderWindow) {
        ++j;
      }
      const uint64_t span = readable[j - 1].offset + kBlockHeaderSize - first;
      window.resize(static_cast<size_t>(span));
      if (!ReadAt(*io_, handle_, first, window.data(), static_cast<uint32_t>(span))) {
        LogError(u"VFileSysBase::Load() 读取文件%s的数据块头部失败", slots_[readable[i].entry->index].name.c_str());
        return false;
      }
      for (; i < j; ++i) {
        const Walk& w = readable[i];
        uint32_t unitCount = 0;
        uint64_t following = 0;
        if (!DecodeBlockHeader(window.data() + (w.offset - first), &unitCount, &following) ||
            !CheckBlock(w.offset, unitCount)) {
          broken.push_back(Broken{w.entry->index, w.offset});
          continue;
        }
        live.push_back(Extent{w.offset, unitCount, w.entry->index});
        // Past the bound two of the blocks seen share a byte: the walks end, the overlap is
        // reported below.
        if ((units += unitCount) > areaUnits) exhausted = true;
        const uint64_t covered = w.covered + BlockCapacity(unitCount, header_.unitSize);
        if (covered < w.entry->storedSize && following != 0) next.push_back(Walk{w.entry, following, covered});
      }
    }
    if (exhausted) next.clear();
    walks.swap(next);
  }

  // No two blocks of live chains may share a byte: not two files, nor one chain with itself.
  // Sorted by their start, a block overlaps an earlier one when it starts before the furthest
  // end seen so far. A chain that comes back to the same block is reported once.
  const auto byBegin = [](const Extent& a, const Extent& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  };
  if (!std::is_sorted(live.begin(), live.end(), byBegin)) std::sort(live.begin(), live.end(), byBegin);
  // A chain that comes back to a block it has been through shares that block with itself:
  // reported once, and the copies are dropped.
  std::vector<LayoutProblem> problems;
  const auto same = [](const Extent& a, const Extent& b) {
    return a.begin == b.begin && a.index == b.index && a.unitCount == b.unitCount;
  };
  for (size_t k = 1; k < live.size(); ++k) {
    if (same(live[k - 1], live[k]) && (k < 2 || !same(live[k - 2], live[k]))) {
      problems.push_back(LayoutProblem{LayoutProblem::kOverlap, live[k].index, live[k].begin, live[k].index,
                                       live[k].begin});
    }
  }
  live.erase(std::unique(live.begin(), live.end(), same), live.end());
  // The furthest end of the blocks up to each one, so that the blocks holding an offset are found
  // by a search and a short walk back.
  std::vector<uint64_t> liveReach(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const uint64_t end = live[i].begin + live[i].unitCount * unit;
    liveReach[i] = i == 0 ? end : std::max(liveReach[i - 1], end);
  }
  // A live block that shares a byte with [begin, end), or null.
  const auto liveHit = [&](uint64_t begin, uint64_t end) -> const Extent* {
    size_t k = static_cast<size_t>(std::lower_bound(live.begin(), live.end(), end,
                                                    [](const Extent& x, uint64_t v) { return x.begin < v; }) -
                                   live.begin());
    if (k == 0 || liveReach[k - 1] <= begin) return nullptr;
    while (live[k - 1].begin + live[k - 1].unitCount * unit <= begin) --k;
    return &live[k - 1];
  };

  // A chain that goes on where there is no block header: inside another file's block, or
  // where no block can be.
  for (const Broken& b : broken) {
    const Extent* host = liveHit(b.offset, b.offset + 1);
    if (host != nullptr) {
      problems.push_back(LayoutProblem{LayoutProblem::kInside, b.index, b.offset, host->index, host->begin});
    } else {
      problems.push_back(LayoutProblem{LayoutProblem::kBadChain, b.index, b.offset, 0, 0});
    }
  }
  size_t reach = 0;  // the block with the furthest end so far
  for (size_t k = 1; k < live.size(); ++k) {
    const uint64_t reachEnd = live[reach].begin + live[reach].unitCount * unit;
    if (live[k].begin < reachEnd) {
      problems.push_back(LayoutProblem{LayoutProblem::kOverlap, live[reach].index, live[reach].begin,
                                       live[k].index, live[k].begin});
    }
    if (live[k].begin + live[k].unitCount * unit > reachEnd) reach = k;
  }

  if (!report && !problems.empty()) {
    const LayoutProblem& p = problems.front();
    if (p.kind == LayoutProblem::kBadChain) {
      LogError(u"VFileSysBase::Load() 文件%s的数据块链无效", slots_[p.index].name.c_str());
    } else {
      LogError(u"VFileSysBase::Load() 文件%s与文件%s的数据块重叠", slots_[p.otherIndex].name.c_str(),
               slots_[p.index].name.c_str());
    }
    SetLastErrorCode(BadBlockTag);
    return false;
  }

  // A free block that reaches into live data or into an earlier free block is not free space:
  // writing into it would destroy what lies there. It is dropped; the space it claims is lost
  // to the pack, nothing else.
  std::map<uint64_t, uint64_t> kept;  // begin -> end of the free blocks kept so far
  std::deque<FreeBlock> sound;
  for (const FreeBlock& f : freeBlocks_) {
    const uint64_t begin = f.offset;
    const uint64_t end = f.offset + f.unitCount * unit;
    const Extent* hit = liveHit(begin, end);
    const auto after = kept.lower_bound(end);
    const bool hitsFree = after != kept.begin() && std::prev(after)->second > begin;
    if (hit != nullptr || hitsFree) {
      const LayoutProblem p = hit != nullptr
                                  ? LayoutProblem{LayoutProblem::kFreeOnFile, 0, begin, hit->index, hit->begin}
                                  : LayoutProblem{LayoutProblem::kFreeOnFree, 0, begin, 0, std::prev(after)->first};
      if (report) {
        problems.push_back(p);
      } else {
        LogError(u"VFileSysBase::Load() 偏移%s处的空闲块与其他数据重叠，已从空闲块列表中移除", Decimal(begin).c_str());
      }
      continue;
    }
    kept.emplace(begin, end);
    sound.push_back(f);
  }
  if (sound.size() != freeBlocks_.size()) {
    freeBlocks_.swap(sound);
    header_.fblHead = freeBlocks_.empty() ? 0 : freeBlocks_.front().offset;
  }
  for (const LayoutProblem& p : problems) LogLayoutProblem(p);
  return true;
}

void VFileSysBase::LogLayoutProblem(const LayoutProblem& p) const {
  const std::u16string at = Decimal(p.offset);
  const std::u16string other = Decimal(p.otherOffset);
  switch (p.kind) {
    case LayoutProblem::kBadChain:
      LogError(u"VFileSysBase::Load() 布局检查: chain file=%u offset=%s 文件%s的数据块链在此无效", p.index, at.c_str(),
               slots_[p.index].name.c_str());
      break;
    case LayoutProblem::kOverlap:
      LogError(u"VFileSysBase::Load() 布局检查: overlap file=%u offset=%s file=%u offset=%s 文件%s与文件%s的数据块重叠",
               p.index, at.c_str(), p.otherIndex, other.c_str(), slots_[p.index].name.c_str(),
               slots_[p.otherIndex].name.c_str());
      break;
    case LayoutProblem::kInside:
      LogError(u"VFileSysBase::Load() 布局检查: inside file=%u offset=%s file=%u offset=%s 文件%s的数据块链进入文件%s的数据块",
               p.index, at.c_str(), p.otherIndex, other.c_str(), slots_[p.index].name.c_str(),
               slots_[p.otherIndex].name.c_str());
      break;
    case LayoutProblem::kFreeOnFile:
      LogError(u"VFileSysBase::Load() 布局检查: free offset=%s file=%u offset=%s 空闲块与文件%s的数据块重叠，不计为空闲",
               at.c_str(), p.otherIndex, other.c_str(), slots_[p.otherIndex].name.c_str());
      break;
    case LayoutProblem::kFreeOnFree:
      LogError(u"VFileSysBase::Load() 布局检查: free offset=%s free=%s 空闲块与另一个空闲块重叠，不计为空闲", at.c_str(),
               other.c_str());
      break;
  }
}

}  // namespace kaz
