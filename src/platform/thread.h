// Locks, events and threads of the platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kaz::platform {

// A re-entrant lock like a Windows critical section: the owning thread may enter it again and
// must leave it as often as it entered. Not copyable.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  void Leave();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds a CriticalSection for the lifetime of the guard.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~ScopedLock() { cs_.Leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& cs_;
};

// A reader-writer lock: any number of shared holders or one exclusive holder. Not re-entrant in
// either mode; a holder releases it on the thread that took it. Not copyable.
class ReadWriteLock {
 public:
  ReadWriteLock();
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void LockShared();
  // Takes the lock shared when that needs no wait; false (and nothing held) otherwise. May fail
  // while an exclusive holder waits.
  bool TryLockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Holds a ReadWriteLock shared, or exclusively, for the lifetime of the guard.
class ScopedSharedLock {
 public:
  explicit ScopedSharedLock(ReadWriteLock& lock) : lock_(lock) { lock_.LockShared(); }
  ~ScopedSharedLock() { lock_.UnlockShared(); }
  ScopedSharedLock(const ScopedSharedLock&) = delete;
  ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

 private:
  ReadWriteLock& lock_;
};

class ScopedExclusiveLock {
 public:
  explicit ScopedExclusiveLock(ReadWriteLock& lock) : lock_(lock) { lock_.LockExclusive(); }
  ~ScopedExclusiveLock() { lock_.UnlockExclusive(); }
  ScopedExclusiveLock(const ScopedExclusiveLock&) = delete;
  ScopedExclusiveLock& operator=(const ScopedExclusiveLock&) = delete;

 private:
  ReadWriteLock& lock_;
};

// Wait time meaning "no limit".
constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// A manual-reset event: once Set it stays signalled, releasing every waiter, until Reset.
// Created non-signalled. Not copyable.
class ManualResetEvent {
 public:
  ManualResetEvent();
  ~ManualResetEvent();
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until the event is signalled or `timeoutMs` milliseconds have passed (kWaitInfinite:
  // no limit). Returns true when signalled, false on time-out.
  bool Wait(uint32_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One thread of execution running a function that returns an exit code. Not copyable.
// The destructor joins a thread that was started and not joined.
class Thread {
 public:
  Thread();
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` at once on a new thread with the default stack size. False when the thread
  // could not be created or one is already running. REQUIRES: body is callable.
  bool Start(std::function<uint32_t()> body);
  // Waits without time limit until the thread ends and stores its exit code in `exitCode`
  // (may be null). False when no thread was started or the wait failed. The object can be
  // started again afterwards.
  bool Join(uint32_t* exitCode);
  bool IsStarted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The number of processors the process can run on, at least 1.
uint32_t HardwareThreadCount();

}  // namespace kaz::platform
