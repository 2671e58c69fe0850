// POSIX locks, events and threads.
#if !defined(_WIN32)

#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace kaz::platform {

// Builds the locks, the event and the thread on the standard mutexes and pthreads, with the state
// of each kept in a private Impl. The event is a flag guarded by a mutex, and waiters trust the
// flag rather than the notification. A thread runs its stored body through Run, which leaves the
// exit code in Impl for Join to collect.
struct CriticalSection::Impl {
  std::recursive_mutex mutex;
};

CriticalSection::CriticalSection() : impl_(new Impl) {}
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { impl_->mutex.lock(); }
void CriticalSection::Leave() { impl_->mutex.unlock(); }

// A cache line of its own, so that locks taken on different threads do not share one.
struct alignas(64) ReadWriteLock::Impl {
  std::shared_mutex mutex;
};

ReadWriteLock::ReadWriteLock() : impl_(new Impl) {}
ReadWriteLock::~ReadWriteLock() = default;
void ReadWriteLock::LockShared() { impl_->mutex.lock_shared(); }
bool ReadWriteLock::TryLockShared() { return impl_->mutex.try_lock_shared(); }
void ReadWriteLock::UnlockShared() { impl_->mutex.unlock_shared(); }
void ReadWriteLock::LockExclusive() { impl_->mutex.lock(); }
void ReadWriteLock::UnlockExclusive() { impl_->mutex.unlock(); }

struct ManualResetEvent::Impl {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

ManualResetEvent::ManualResetEvent() : impl_(new Impl) {}
ManualResetEvent::~ManualResetEvent() = default;

void ManualResetEvent::Set() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = true;
  // Notifying under the mutex means that a woken waiter cannot return from Wait before this call
  // is done.
  impl_->cv.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->signalled;
}

bool ManualResetEvent::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (timeoutMs == kWaitInfinite) {
    // The flag is tested before sleeping and after each wake-up, so an event already set returns
    // at once and a spurious wake-up does not end the wait.
    impl_->cv.wait(lock, [this] { return impl_->signalled; });
    return true;
  }
  // The result is the flag's value at the end, so a time-out of 0 just tests it.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return impl_->signalled; });
}

struct Thread::Impl {
  pthread_t thread{};
  bool started = false;
  std::function<uint32_t()> body;
  uint32_t exitCode = 0;

  // The exit code needs no lock because pthread_join orders this write before Join reads it. The
  // new thread holds a plain pointer to Impl, which is why the destructor joins before Impl goes
  // away.
  static void* Run(void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    self->exitCode = self->body();
    return nullptr;
  }
};

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
  if (impl_->started) Join(nullptr);
}

bool Thread::Start(std::function<uint32_t()> body) {
  // A thread that has finished but was not joined still counts as started, since a new one would
  // overwrite the handle Join needs.
  if (impl_->started || !body) return false;
  impl_->body = std::move(body);
  impl_->exitCode = 0;
  if (pthread_create(&impl_->thread, nullptr, &Impl::Run, impl_.get()) != 0) {
    impl_->body = nullptr;
    return false;
  }
  impl_->started = true;
  return true;
}

bool Thread::Join(uint32_t* exitCode) {
  if (!impl_->started) return false;
  if (pthread_join(impl_->thread, nullptr) != 0) return false;
  impl_->started = false;
  // Frees whatever the body captured, now that the thread can no longer use it.
  impl_->body = nullptr;
  if (exitCode) *exitCode = impl_->exitCode;
  return true;
}

bool Thread::IsStarted() const { return impl_->started; }

uint32_t HardwareThreadCount() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online < 1 ? 1u : static_cast<uint32_t>(online);
}

}  // namespace kaz::platform

#endif  // !_WIN32
