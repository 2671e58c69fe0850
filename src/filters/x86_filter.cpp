#include "filters/x86_filter.h"

#include "Bra.h"

namespace kaz {

namespace {

// Runs the SDK's converter over the stream's bytes from *pos to `end`, data[0] being the byte at
// position `base`, and moves *pos to the first position it has not finished: an opcode among the
// last 4 bytes before `end` waits for the bytes after it (none come after the end of the data, so
// there it is never converted). Addresses count from the stream's start.
void ConvertRun(uint8_t* data, uint64_t base, uint64_t end, bool encoding, uint64_t* pos,
                uint32_t* state) {
  if (end <= *pos) return;
  Byte* from = data + (*pos - base);
  const SizeT size = static_cast<SizeT>(end - *pos);
  const UInt32 pc = static_cast<UInt32>(*pos);
  const Byte* stop = encoding ? z7_BranchConvSt_X86_Enc(from, size, pc, state)
                              : z7_BranchConvSt_X86_Dec(from, size, pc, state);
  *pos += static_cast<uint64_t>(stop - from);
}

}  // namespace

void X86Convert(uint8_t* data, size_t size, bool encoding) {
  uint64_t pos = 0;
  uint32_t state = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
  ConvertRun(data, 0, size, encoding, &pos, &state);
}

void X86StreamEncoder::Feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out) {
  held_.insert(held_.end(), bytes, bytes + count);
  Run(false, out);
}

void X86StreamEncoder::Finish(std::vector<uint8_t>* out) { Run(true, out); }

void X86StreamEncoder::Run(bool last, std::vector<uint8_t>* out) {
  const uint64_t avail = base_ + held_.size();
  const uint64_t end = avail < total_ ? avail : total_;
  ConvertRun(held_.data(), base_, end, true, &pos_, &state_);
  // Bytes before the next position to look at are final; once all have arrived, all are.
  const uint64_t final = last || end == total_ ? avail : pos_;
  const size_t n = static_cast<size_t>(final - base_);
  out->insert(out->end(), held_.begin(), held_.begin() + n);
  held_.erase(held_.begin(), held_.begin() + n);
  base_ = final;
}

uint64_t X86StreamConverter::Run(uint8_t* data, uint64_t base, uint64_t avail) {
  const uint64_t end = avail < total_ ? avail : total_;
  ConvertRun(data, base, end, encoding_, &pos_, &state_);
  return end == total_ ? avail : pos_;
}

}  // namespace kaz
