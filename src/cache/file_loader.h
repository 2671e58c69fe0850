// The preload worker: reads queued files ahead of need on one thread, through the root, so that
// their data is in the file data cache when the host asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "cache/thread_slot.h"
#include "foundation/buffer.h"
#include "platform/thread.h"

namespace kaz {

class IPreloadHost;

// One worker thread with a queue of requests served strictly in arrival order, one step of at
// most 1 MiB at a time, each step re-opening the file. A host read pauses the worker (Pause /
// Resume around it). Lock order: the root lock first, then this object's lock; the worker never
// waits for the root lock while holding its own. Not copyable.
class FileLoader {
 public:
  static constexpr uint32_t kStepBytes = 0x100000;
  static constexpr uint32_t kWaitMs = 100;

  FileLoader();
  // Stops a running worker.
  ~FileLoader();
  FileLoader(const FileLoader&) = delete;
  FileLoader& operator=(const FileLoader&) = delete;

  // Starts the worker for `owner`. False when the thread could not be created.
  bool Start(IPreloadHost* owner);
  // Tells the worker to end, waits for it without a time limit and discards the queue. True when
  // no thread was running or it ended; false when the wait failed.
  bool Stop();
  bool IsRunning() const { return threadRunning_; }

  // Queues `path` (canonical absolute) of `size` bytes (non-zero) unless a request for the same
  // path (ASCII case folded) is queued already.
  void AddRequest(const std::u16string& path, uint32_t size);
  // Pauses are counted: host reads on several threads each pause the worker, and it goes on
  // when the last of them has resumed.
  void Pause();
  void Resume();

  // Number of queued requests (finished ones are dropped lazily by the worker). For tests.
  size_t PendingRequests();

 private:
  struct Request {
    std::u16string path;
    bool failed = false;
    uint32_t size = 0;
    uint32_t loaded = 0;
  };
  // Orders paths by ASCII-lower-cased units with the backslash before everything else.
  struct PathLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };

  uint32_t Run();
  // Re-evaluates the wake event. REQUIRES: lock_ held.
  void UpdateEvent();
  // One step of at most kStepBytes on `request`; returns false when the read buffer could not be
  // had (the thread then ends).
  bool Step(Request* request);

  IPreloadHost* owner_ = nullptr;
  platform::CriticalSection lock_;
  std::list<Request> requests_;
  std::map<std::u16string, std::list<Request>::iterator, PathLess> requestIndex_;
  // Whether requests_ is not empty; written under lock_, read without it by Pause and Resume.
  std::atomic<bool> pending_{false};
  // Pause calls not yet resumed, counted in the slot of the calling thread (ThreadSlot), so that
  // host reads on several threads do not write one counter; the worker starts no step while any
  // slot is above 0. Counted without lock_, which is taken only when a slot's count leaves or
  // reaches 0 while requests are pending (the whole count does so only then).
  struct alignas(64) PauseSlot {
    std::atomic<uint32_t> count{0};
  };
  PauseSlot pauses_[kThreadSlots];
  // Whether some slot is above 0.
  bool Paused() const;
  // Sets the wake event from the pause count and the requests. Takes lock_.
  void Reevaluate();
  platform::ManualResetEvent wakeEvent_;
  platform::Thread thread_;
  bool threadRunning_ = false;
  std::atomic<bool> stopRequested_{false};
  Buffer readBuffer_;
};

}  // namespace kaz
