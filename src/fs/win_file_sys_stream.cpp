// WinFileSys: filling a native file in pieces.
#include "foundation/error.h"
#include "fs/win_file_sys.h"

namespace kaz {

namespace {

// Fills one empty native file. Append writes the pieces in order, Finish accepts the file only
// when exactly size_ bytes have arrived, and the destructor empties it again unless Finish
// succeeded. A failure is lasting. Owns native_ but only refers to io_, which must outlive the
// writer.
class NativeContentWriter : public ContentWriter {
 public:
  NativeContentWriter(WindowsIO& io, IOHandle native, uint32_t size) : io_(io), native_(native), size_(size) {}
  ~NativeContentWriter() override {
    if (native_ == 0) return;
    if (!finished_) {  // back to the empty file it was
      // TruncateFile cuts at the current position, so the seek to 0 must come first.
      io_.SeekFile(native_, 0, 0);
      io_.TruncateFile(native_);
    }
    io_.CloseFile(native_);
  }

  bool Append(const uint8_t* bytes, uint32_t count) override {
    // received_ never exceeds size_, so the subtraction cannot wrap: with size_ 10 and received_
    // 6, a count of 5 is refused.
    if (failed_ || finished_ || count > size_ - received_) {
      failed_ = true;
      SetLastErrorCode(InvalidArgument);
      return false;
    }
    uint32_t written = 0;
    if (count != 0 && (!io_.WriteFile(native_, bytes, count, &written) || written != count)) {
      failed_ = true;
      SetLastErrorCode(WriteFailed);
      return false;
    }
    received_ += count;
    return true;
  }

  bool Finish() override {
    if (failed_ || finished_ || received_ != size_) {
      failed_ = true;
      SetLastErrorCode(InvalidArgument);
      return false;
    }
    finished_ = true;
    return true;
  }

 private:
  WindowsIO& io_;
  IOHandle native_;
  uint32_t size_;
  uint32_t received_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<ContentWriter> WinFileSys::OpenContentWriter(const std::u16string& path, uint32_t contentSize) {
  std::u16string full;
  if (!FullPath(path, &full)) return nullptr;
  const IOHandle native = io_.OpenFile(full, false, true, kOpenExisting);
  if (native == 0) return nullptr;
  // A size of -1, when measuring fails, is refused here too.
  if (QueryFileSize(io_, native) != 0) {
    io_.CloseFile(native);
    SetLastErrorCode(AlreadyAllocated);
    return nullptr;
  }
  return std::make_unique<NativeContentWriter>(io_, native, contentSize);
}

}  // namespace kaz
