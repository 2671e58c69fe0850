#include "api/copy_pipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/error.h"
#include "fs/vfile_sys.h"

namespace kaz {

namespace {

// Places in the encoder's window per thread: small files take one each, so this many keep the
// byte budget, not the window, the limit for all but the smallest files.
constexpr uint32_t kPlacesPerThread = 128;
// Files open at once for the workers to read, whatever the number of threads. Enough for the
// read-ahead budget to reach a large file among many small ones early; a process allowed fewer
// handles waits for some to be closed (see LoadNext).
constexpr size_t kMaxOpenAhead = 1024;

// The pieces a file is encoded in: its slices, or the whole content of an unsliced file.
uint32_t PiecesOf(uint32_t size, uint32_t sliceSize) {
  if (sliceSize == 0) return size != 0 ? 1 : 0;
  return size / sliceSize + (size % sliceSize != 0 ? 1 : 0);
}

// The largest file a worker reads and encodes in one job: one slice, or an unsliced file of
// up to a budget slice.
uint32_t WorkerReadLimit(uint32_t sliceSize) {
  return sliceSize != 0 ? sliceSize : CopyPipeline::kBudgetSlice;
}

}  // namespace

bool ReadWholeFile(IFileSys* fs, const std::u16string& path, Buffer* out) {
  const uint32_t handle = fs->OpenFile(path);
  if (handle == 0) return false;
  bool ok = false;
  const uint32_t size = fs->GetFileSize(handle);
  if (size != kInvalidFileSize && out->SetBufferSize(size)) {
    uint32_t read = 0;
    ok = size == 0 || (fs->ReadFile(handle, out->Data(), size, &read) && read == size);
    if (ok) out->SetSize(size);
  }
  fs->CloseFile(handle);
  return ok;
}

CopyPipeline::CopyPipeline(IFileSys* from, uint32_t threads, std::vector<SourceFile> sources)
    : from_(from),
      workersRead_(from->GetType() == kNativeFileSys && threads > 1),
      sources_(std::move(sources)),
      encoderFilter_(sources_.empty() ? nullptr : sources_.front().filter),
      encoder_(std::make_unique<ParallelEncoder>(encoderFilter_, threads,
                                                 kPlacesPerThread * std::max<uint32_t>(threads, 1))),
      budget_(2ull * std::max<uint32_t>(threads, 1) * kBudgetSlice) {}

CopyPipeline::~CopyPipeline() {
  encoder_.reset();  // the workers are done with the handles
  for (const Ahead& ahead : ahead_) {
    if (ahead.handle != 0) from_->CloseFile(ahead.handle);
  }
}

bool CopyPipeline::ReadNext() {
  const SourceFile& source = sources_[read_];
  // A failure to read is reported when the file's turn comes; until then the code is kept.
  const int32_t saved = GetLastErrorCode();
  const uint32_t handle = from_->OpenFile(source.path);
  const uint32_t size = handle != 0 ? from_->GetFileSize(handle) : kInvalidFileSize;
  bool ok = handle != 0 && size != kInvalidFileSize;
  if (ok && source.sliceSize == 0 && size > kMaxWholeFile) {
    SetLastErrorCode(InvalidArgument);  // it grew past what is encoded whole
    ok = false;
  }
  if (ok && PiecesOf(size, source.sliceSize) > encoder_->Room()) {
    // The file grew since it was listed: it waits for the files ahead of it to be taken, or,
    // with none ahead, is refused as too large for the window.
    if (!ahead_.empty()) {
      from_->CloseFile(handle);
      return false;
    }
    SetLastErrorCode(InvalidArgument);
    ok = false;
  }
  IRWFilter* filter = source.filter;
  const uint32_t piece = source.sliceSize != 0 ? source.sliceSize : size;
  ++read_;
  ahead_.emplace_back();
  Ahead& next = ahead_.back();
  next.whole = source.sliceSize == 0;
  for (uint32_t at = 0; ok && at < size;) {
    const uint32_t n = std::min(size - at, piece);
    Buffer slice;
    uint32_t got = 0;
    ok = slice.SetBufferSize(n) && from_->ReadFile(handle, slice.Data(), n, &got);
    if (ok && got != n) {
      SetLastErrorCode(ReadFailed);  // the file ended early
      ok = false;
    }
    if (!ok) break;
    slice.SetSize(n);
    Submit(filter, &slice);
    ++next.slices;
    at += n;
  }
  if (handle != 0) from_->CloseFile(handle);
  next.readOk = ok;
  next.readError = GetLastErrorCode();
  next.size = ok ? size : 0;
  aheadBytes_ += next.size;
  SetLastErrorCode(saved);
  return true;
}

CopyPipeline::Load CopyPipeline::LoadNext() {
  const SourceFile& source = sources_[read_];
  // A failure to open is reported when the file's turn comes; until then the code is kept.
  const int32_t saved = GetLastErrorCode();
  const uint32_t handle = from_->OpenFile(source.path);
  if (handle == 0 && open_ != 0) {
    SetLastErrorCode(saved);
    return Load::kWait;
  }
  const uint32_t size = handle != 0 ? from_->GetFileSize(handle) : kInvalidFileSize;
  if (handle != 0 && size != kInvalidFileSize && size > WorkerReadLimit(source.sliceSize)) {
    from_->CloseFile(handle);  // it grew since it was listed
    SetLastErrorCode(saved);
    return Load::kReadHere;
  }
  ++read_;
  ahead_.emplace_back();
  Ahead& next = ahead_.back();
  if (handle == 0 || size == kInvalidFileSize) {
    if (handle != 0) from_->CloseFile(handle);
    next.readError = GetLastErrorCode();
    SetLastErrorCode(saved);
    return Load::kLoaded;
  }
  next.readOk = true;
  next.size = size;
  next.slices = 1;
  next.whole = source.sliceSize == 0;
  next.loaded = std::make_shared<Loaded>();
  next.handle = handle;
  ++open_;
  aheadBytes_ += size;
  IFileSys* from = from_;
  IRWFilter* filter = source.filter;
  const bool whole = next.whole;
  std::shared_ptr<Loaded> loaded = next.loaded;
  encoder_->Submit(
      [from, filter, whole, handle, size, loaded](Buffer* stored) {
        Buffer content;
        uint32_t got = 0;
        if (!content.SetBufferSize(size) || (size != 0 && !from->ReadFile(handle, content.Data(), size, &got))) {
          loaded->readFailed = true;
          return false;
        }
        if (got != size) {
          SetLastErrorCode(ReadFailed);  // the file ended early
          loaded->readFailed = true;
          return false;
        }
        content.SetSize(size);
        if (whole) return size == 0 || filter->Encode(content, *stored);
        std::vector<Buffer> encoded(size != 0 ? 1 : 0);  // emptied since it was listed: no slice
        return (size == 0 || filter->Encode(content, encoded[0])) && VFileSys::JoinSlices(encoded, stored);
      },
      size);
  return Load::kLoaded;
}

void CopyPipeline::Submit(IRWFilter* filter, Buffer* piece) {
  if (filter == encoderFilter_) {
    encoder_->Submit(piece);
    return;
  }
  auto input = std::make_shared<Buffer>();
  input->Swap(*piece);
  const uint32_t weight = input->Size();
  encoder_->Submit([filter, input](Buffer* output) { return filter->Encode(*input, *output); }, weight);
}

void CopyPipeline::Refill() {
  while (read_ < sources_.size()) {
    // A failed file stops the copy at its turn: nothing after it is read.
    if (!ahead_.empty() && !ahead_.back().readOk) return;
    const uint32_t size = sources_[read_].size;
    if (!ahead_.empty() && aheadBytes_ + size > budget_) return;
    if (encoder_->Room() < PiecesOf(size, sources_[read_].sliceSize)) return;
    if (workersRead_ && size <= WorkerReadLimit(sources_[read_].sliceSize)) {
      if (open_ == kMaxOpenAhead) return;  // the next file waits for a handle to be closed
      const Load load = LoadNext();
      if (load == Load::kWait) return;
      if (load == Load::kLoaded) continue;
    }
    if (!ReadNext()) return;
  }
}

bool CopyPipeline::Next(Buffer* stored, uint32_t* contentSize, bool* readFailed) {
  *readFailed = false;
  if (ahead_.empty()) Refill();
  if (ahead_.empty()) {
    SetLastErrorCode(InvalidArgument);
    return false;
  }
  Ahead& front = ahead_.front();
  if (front.loaded != nullptr) {
    const bool ok = encoder_->Next(stored);
    const int32_t code = GetLastErrorCode();
    *readFailed = front.loaded->readFailed;
    *contentSize = front.size;
    from_->CloseFile(front.handle);
    --open_;
    aheadBytes_ -= front.size;
    ahead_.pop_front();
    if (!ok) {
      SetLastErrorCode(code);
      return false;
    }
    Refill();
    return true;
  }
  if (!front.readOk) {
    // The slices submitted before the read failed are still to be taken; the pipeline is done.
    for (uint32_t i = 0; i < front.slices; ++i) {
      Buffer dropped;
      encoder_->Next(&dropped);
    }
    front.slices = 0;
    *readFailed = true;
    SetLastErrorCode(front.readError);
    return false;
  }
  const uint32_t slices = front.slices;
  *contentSize = front.size;
  std::vector<Buffer> encoded(slices);
  bool ok = true;
  int32_t code = 0;
  for (uint32_t i = 0; i < slices; ++i) {
    if (!encoder_->Next(&encoded[i]) && ok) {
      ok = false;
      code = GetLastErrorCode();
    }
  }
  const bool whole = front.whole;
  aheadBytes_ -= front.size;
  ahead_.pop_front();
  if (!ok) {
    SetLastErrorCode(code);
    return false;
  }
  Refill();  // the next files are read and encoded while the caller writes this one
  if (!whole) return VFileSys::JoinSlices(encoded, stored);
  if (encoded.empty()) {
    stored->SetSize(0);
  } else {
    stored->Swap(encoded[0]);
  }
  return true;
}

}  // namespace kaz
