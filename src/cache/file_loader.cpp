#include "cache/file_loader.h"

#include "cache/preload_host.h"
#include "foundation/log.h"

namespace kaz {

namespace {

char16_t FoldForOrder(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  return c;
}

}  // namespace

// Units equal after folding are skipped, so paths differing only in ASCII case are one key.
// Ranking the backslash lowest puts "a\z" before "a b", although a space has the smaller code.
bool FileLoader::PathLess::operator()(const std::u16string& a, const std::u16string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldForOrder(a[i]);
    char16_t y = FoldForOrder(b[i]);
    if (x == y) continue;
    if (x == u'\\') return true;
    if (y == u'\\') return false;
    return x < y;
  }
  return a.size() < b.size();
}

FileLoader::FileLoader() = default;

FileLoader::~FileLoader() {
  if (threadRunning_) Stop();
}

bool FileLoader::Start(IPreloadHost* owner) {
  owner_ = owner;
  stopRequested_ = false;
  if (!thread_.Start([this] { return Run(); })) return false;
  threadRunning_ = true;
  return true;
}

bool FileLoader::Stop() {
  threadRunning_ = false;
  if (!thread_.IsStarted()) return true;
  stopRequested_ = true;
  wakeEvent_.Set();  // wake an idle worker at once instead of at its next time-out
  if (!thread_.Join(nullptr)) return false;
  platform::ScopedLock hold(lock_);
  requestIndex_.clear();
  requests_.clear();
  pending_ = false;
  for (PauseSlot& slot : pauses_) slot.count = 0;
  wakeEvent_.Reset();
  return true;
}

void FileLoader::UpdateEvent() {
  if (!Paused() && !requests_.empty()) {
    wakeEvent_.Set();
  } else {
    wakeEvent_.Reset();
  }
}

void FileLoader::AddRequest(const std::u16string& path, uint32_t size) {
  platform::ScopedLock hold(lock_);
  if (requestIndex_.find(path) == requestIndex_.end()) {
    Request request;
    request.path = path;
    request.size = size;
    requests_.push_back(std::move(request));
    requestIndex_.emplace(path, std::prev(requests_.end()));
  }
  // Stored before UpdateEvent reads the pause count: a Pause or Resume running meanwhile either
  // sees the request pending and re-evaluates, or this call sees its count.
  pending_ = true;
  UpdateEvent();
}

void FileLoader::Reevaluate() {
  platform::ScopedLock hold(lock_);
  UpdateEvent();
}

bool FileLoader::Paused() const {
  for (const PauseSlot& slot : pauses_) {
    if (slot.count.load() != 0) return true;
  }
  return false;
}

void FileLoader::Pause() {
  // With nothing queued the event is already reset and stays so (see AddRequest).
  if (pauses_[ThreadSlot()].count.fetch_add(1) == 0 && pending_.load()) Reevaluate();
}

void FileLoader::Resume() {
  // The thread's own slot, unless its pause was counted in another (a thread that moved to
  // another slot meanwhile, or a Resume on another thread than its Pause).
  const uint32_t own = ThreadSlot();
  for (uint32_t i = 0; i < kThreadSlots; ++i) {
    std::atomic<uint32_t>& count = pauses_[(own + i) % kThreadSlots].count;
    uint32_t n = count.load();
    while (n != 0 && !count.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) continue;
    if (n == 1 && pending_.load()) Reevaluate();
    return;
  }
}

size_t FileLoader::PendingRequests() {
  platform::ScopedLock hold(lock_);
  return requests_.size();
}

uint32_t FileLoader::Run() {
  for (;;) {
    bool signalled = wakeEvent_.Wait(kWaitMs);
    if (stopRequested_) return 0;
    if (!signalled) continue;

    Request* current = nullptr;
    {
      platform::ScopedLock hold(lock_);
      while (!requests_.empty()) {
        Request& front = requests_.front();
        if (!front.failed && front.loaded < front.size) break;
        requestIndex_.erase(front.path);
        requests_.pop_front();
      }
      if (requests_.empty()) {
        pending_ = false;
        wakeEvent_.Reset();
        continue;
      }
      // A paused worker may still see the event signalled from before the pause; it then waits
      // for the next Resume instead of reading.
      if (Paused()) continue;
      current = &requests_.front();
    }
    if (!Step(current)) return 0xFFFFFFFFu;
  }
}

bool FileLoader::Step(Request* request) {
  // A request of 0x280000 bytes takes three steps: 0x100000, 0x100000 and 0x80000.
  uint32_t step = request->size - request->loaded;
  if (step > kStepBytes) step = kStepBytes;
  if (readBuffer_.Capacity() == 0 && !readBuffer_.SetBufferSize(kStepBytes)) return false;

  bool ok = false;
  uint32_t handle = owner_->OpenForPreload(request->path);
  if (handle != 0) {
    uint32_t bytesRead = 0;
    if (owner_->SeekForPreload(handle, static_cast<int32_t>(request->loaded)) >= 0 &&
        owner_->ReadForPreload(handle, readBuffer_.Data(), step, &bytesRead)) {
      ok = true;
      // A file that became shorter than requested is complete at its end: never ask again for
      // bytes that are not there.
      request->loaded = bytesRead < step ? request->size : request->loaded + bytesRead;
    }
    owner_->CloseForPreload(handle);
  }
  if (!ok) {
    platform::ScopedLock hold(lock_);
    LogError(u"预加载文件%s失败", request->path.c_str());
    request->failed = true;
  }
  // A failed read still returns true: the thread lives on and Run drops the request on its next
  // pass.
  return true;
}

}  // namespace kaz
