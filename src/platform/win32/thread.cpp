// Critical sections, manual-reset events and threads of Windows.
#if defined(_WIN32)

#include "platform/thread.h"

#include "platform/win32/windows_api.h"

namespace kaz::platform {

struct CriticalSection::Impl {
  CRITICAL_SECTION section;
};

CriticalSection::CriticalSection() : impl_(new Impl) { ::InitializeCriticalSection(&impl_->section); }
CriticalSection::~CriticalSection() { ::DeleteCriticalSection(&impl_->section); }
void CriticalSection::Enter() { ::EnterCriticalSection(&impl_->section); }
void CriticalSection::Leave() { ::LeaveCriticalSection(&impl_->section); }

// A cache line of its own, so that locks taken on different threads do not share one.
struct alignas(64) ReadWriteLock::Impl {
  SRWLOCK lock = SRWLOCK_INIT;
};

ReadWriteLock::ReadWriteLock() : impl_(new Impl) {}
ReadWriteLock::~ReadWriteLock() = default;
void ReadWriteLock::LockShared() { ::AcquireSRWLockShared(&impl_->lock); }
bool ReadWriteLock::TryLockShared() { return ::TryAcquireSRWLockShared(&impl_->lock) != 0; }
void ReadWriteLock::UnlockShared() { ::ReleaseSRWLockShared(&impl_->lock); }
void ReadWriteLock::LockExclusive() { ::AcquireSRWLockExclusive(&impl_->lock); }
void ReadWriteLock::UnlockExclusive() { ::ReleaseSRWLockExclusive(&impl_->lock); }

struct ManualResetEvent::Impl {
  HANDLE event = nullptr;
};

ManualResetEvent::ManualResetEvent() : impl_(new Impl) {
  impl_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ManualResetEvent::~ManualResetEvent() {
  if (impl_->event != nullptr) ::CloseHandle(impl_->event);
}

void ManualResetEvent::Set() { ::SetEvent(impl_->event); }
void ManualResetEvent::Reset() { ::ResetEvent(impl_->event); }
bool ManualResetEvent::IsSet() const { return ::WaitForSingleObject(impl_->event, 0) == WAIT_OBJECT_0; }

bool ManualResetEvent::Wait(uint32_t timeoutMs) {
  const DWORD wait = timeoutMs == kWaitInfinite ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(impl_->event, wait) == WAIT_OBJECT_0;
}

struct Thread::Impl {
  HANDLE thread = nullptr;
  std::function<uint32_t()> body;

  static DWORD WINAPI Run(LPVOID arg) {
    Impl* self = static_cast<Impl*>(arg);
    return static_cast<DWORD>(self->body());
  }
};

Thread::Thread() : impl_(new Impl) {}

Thread::~Thread() {
  if (impl_->thread != nullptr) Join(nullptr);
}

bool Thread::Start(std::function<uint32_t()> body) {
  if (impl_->thread != nullptr || !body) return false;
  impl_->body = std::move(body);
  impl_->thread = ::CreateThread(nullptr, 0, &Impl::Run, impl_.get(), 0, nullptr);
  if (impl_->thread == nullptr) {
    impl_->body = nullptr;
    return false;
  }
  return true;
}

bool Thread::Join(uint32_t* exitCode) {
  if (impl_->thread == nullptr) return false;
  if (::WaitForSingleObject(impl_->thread, INFINITE) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  const bool gotCode = ::GetExitCodeThread(impl_->thread, &code) != 0;
  ::CloseHandle(impl_->thread);
  impl_->thread = nullptr;
  impl_->body = nullptr;
  if (exitCode) *exitCode = gotCode ? static_cast<uint32_t>(code) : 0;
  return true;
}

bool Thread::IsStarted() const { return impl_->thread != nullptr; }

uint32_t HardwareThreadCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors < 1 ? 1u : static_cast<uint32_t>(info.dwNumberOfProcessors);
}

}  // namespace kaz::platform

#endif  // _WIN32
