// Field-by-field decoding of the version-1 records.
#include "pack/v1_format.h"

#include <cstring>
#include <unordered_map>

#include "foundation/error.h"
#include "pack/byte_order.h"
#include "platform/codepage.h"

namespace kaz {

namespace {
const uint8_t kMagic[4] = {'k', 'a', 'z', ' '};
}  // namespace

// This tag also opens every descriptor entry; DecodeV1EntryPlain reports kBadHeadTag without it.
const uint8_t kV1DataTag[4] = {'d', 'a', 'e', 'h'};
const uint8_t kV1FreeTag[4] = {'e', 'e', 'r', 'f'};
const uint8_t kV1TailTag[4] = {'l', 'i', 'a', 't'};

// Bytes 28 to 65 are skipped and not kept, so the header cannot be rebuilt from the struct.
void DecodeV1Header(const uint8_t in[kV1HeaderSize], V1Header* h) {
  std::memcpy(h->magic, in, 4);
  h->version = LoadU32(in + 4);
  h->unitSize = LoadU32(in + 8);
  h->packKind = LoadU32(in + 12);
  h->freeUnits = LoadU32(in + 16);
  h->fblHead = LoadU32(in + 20);
  h->fdtOffset = LoadU32(in + 24);
  h->compression = in[66];
  h->protection = in[67];
  h->seedId = in[68];
}

int32_t CheckV1HeaderIdentity(const V1Header& h) {
  if (std::memcmp(h.magic, kMagic, 4) != 0) return BadMagic;
  // The records decoded here carry version number 0; any other value, including the 2 of the newer
  // format with the same magic, is refused.
  if (h.version != 0) return WrongVersion;
  return Success;
}

bool ReadV1Header(KAZ_IO& io, IOHandle h, V1Header* header) {
  uint8_t bytes[kV1HeaderSize];
  uint32_t got = 0;
  // Reads at the handle's current position, so the caller must have placed it at the header.
  if (!io.ReadFile(h, bytes, kV1HeaderSize, &got)) return false;
  if (got != kV1HeaderSize) {
    SetLastErrorCode(ReadFailed);
    return false;
  }
  DecodeV1Header(bytes, header);
  // The struct is already filled at this point, even if the identity check then fails.
  const int32_t code = CheckV1HeaderIdentity(*header);
  if (code != Success) {
    SetLastErrorCode(code);
    return false;
  }
  return true;
}


void DecodeV1BlockHeader(const uint8_t in[16], V1BlockHeader* block) {
  std::memcpy(block->tag, in, 4);
  block->unitCount = LoadU32(in + 4);
  block->next = LoadU32(in + 8);
}

bool HasTag(const uint8_t* bytes, const uint8_t tag[4]) { return std::memcmp(bytes, tag, 4) == 0; }

V1EntryResult DecodeV1EntryPlain(const uint8_t* in, size_t size, bool wideNames, V1Entry* e) {
  // The size test must come first, because HasTag reads four bytes unconditionally.
  if (size < 4 || !HasTag(in, kV1DataTag)) return V1EntryResult::kBadHeadTag;
  if (size < kV1EntryHeadSize) return V1EntryResult::kBadTailTag;
  const uint32_t n = LoadU32(in + 4);
  // Bounding n before it enters any offset keeps the sums below from overflowing.
  if (n > kV1MaxNameBytes) return V1EntryResult::kNameTooLong;
  // The name has variable length and pushes everything behind it along: with n = 10 the tail tag
  // is expected at byte 66.
  if (size < kV1EntryFixedSize + static_cast<size_t>(n) || !HasTag(in + 56 + n, kV1TailTag)) {
    return V1EntryResult::kBadTailTag;
  }
  const uint8_t* name = in + kV1EntryHeadSize;
  e->nameBytes = n;
  e->name.clear();
  e->nameConverted = true;
  if (wideNames) {
    // A wide name needs two bytes per unit, so an odd length cannot be one. The entry still
    // decodes, and BuildV1Paths later rejects it with kBadName.
    if (n % 2 != 0) {
      e->nameConverted = false;
    } else {
      e->name.resize(n / 2);
      for (uint32_t i = 0; i < n / 2; ++i) e->name[i] = static_cast<char16_t>(LoadU16(name + 2 * i));
    }
  } else if (n != 0) {
    // Converted over its whole length: a zero byte stays in the name (and fails the name check)
    // instead of cutting the name short.
    e->nameConverted = platform::AnsiToUtf16(std::string(reinterpret_cast<const char*>(name), n), &e->name);
  }
  // The five fields follow the name directly, so their offsets depend on n and may be unaligned.
  const uint8_t* fields = in + kV1EntryHeadSize + n;
  e->contentSize = LoadU32(fields);
  e->storedSize = LoadU32(fields + 4);
  e->flags = LoadU32(fields + 8);
  e->firstBlock = LoadU32(fields + 12);
  e->parentPosition = LoadU32(fields + 16);
  return V1EntryResult::kOk;
}

// Checks a single path component. A separator inside it would add a level to the path that
// BuildV1Paths joins, and ".." would point outside the parent.
bool IsValidV1Component(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c == u'\0' || c == u'/' || c == u'\\') return false;
  }
  return true;
}

V1PathResult BuildV1Paths(const std::vector<V1Entry>& entries, std::vector<std::u16string>* paths,
                          size_t* failed) {
  std::unordered_map<uint64_t, size_t> byPosition;
  byPosition.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // All names are checked before any linking, so a bad name is reported ahead of any parent
    // error.
    if (!entries[i].nameConverted || !IsValidV1Component(entries[i].name)) {
      *failed = i;
      return V1PathResult::kBadName;
    }
    // emplace keeps the first entry when two share a position; the later one still gets a path but
    // is not found as a parent.
    byPosition.emplace(entries[i].position, i);
  }
  // Sized once up front, so the pointers into this vector held in base stay valid during the
  // unwinding.
  paths->assign(entries.size(), std::u16string());
  enum : uint8_t { kTodo, kOnStack, kDone };
  std::vector<uint8_t> state(entries.size(), kTodo);
  std::vector<size_t> stack;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (state[i] == kDone) continue;
    // Climb until the root or an entry whose path is known; every path is formed once.
    stack.assign(1, i);
    state[i] = kOnStack;
    // Stays null when the climb ends at the root, and the topmost path then starts with just its
    // backslash.
    const std::u16string* base = nullptr;
    for (size_t cur = i;;) {
      const uint32_t parent = entries[cur].parentPosition;
      if (parent == 0) break;
      auto it = byPosition.find(parent);
      if (it == byPosition.end()) {
        *failed = cur;
        return V1PathResult::kNoParent;
      }
      const size_t p = it->second;
      if (!entries[p].IsDirectory()) {
        *failed = cur;
        return V1PathResult::kParentIsFile;
      }
      if (state[p] == kDone) {
        base = &(*paths)[p];
        break;
      }
      // Each finished climb leaves its entries kDone, so kOnStack can only mean an entry of this
      // climb: the parents form a loop, as when A names B and B names A.
      if (state[p] == kOnStack) {
        *failed = cur;
        return V1PathResult::kParentLoop;
      }
      state[p] = kOnStack;
      stack.push_back(p);
      cur = p;
    }
    // The top of the stack is nearest the root, so each path extends the one formed just before
    // it. If c lies in b and b in a, the stack is c, b, a and the paths come out as \a, \a\b,
    // \a\b\c. Using a stack instead of recursion keeps deep trees off the call stack.
    while (!stack.empty()) {
      const size_t top = stack.back();
      stack.pop_back();
      std::u16string& path = (*paths)[top];
      if (base != nullptr) path = *base;
      path += u'\\';
      path += entries[top].name;
      base = &path;
      state[top] = kDone;
    }
  }
  return V1PathResult::kOk;
}

}  // namespace kaz
