// KAZ_IO wrappers for tests: a forwarding base, a fault injector and a crash simulator. Each
// wraps a real KAZ_IO (owned) and changes only what it must, in the spirit of an environment
// wrapper; a plan object shared by several wrappers counts across all of them, so a component
// that replaces its KAZ_IO (as the pack engine does at Unload) stays under one plan.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/kaz_io.h"

namespace kaz::support {

// Forwards every call to the target.
class IOWrapper : public KAZ_IO {
 public:
  explicit IOWrapper(std::unique_ptr<KAZ_IO> target) : target_(std::move(target)) {}
  IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) override {
    return target_->OpenFile(path, read, write, disposition);
  }
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    return target_->ReadFile(h, dest, count, bytesRead);
  }
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override {
    return target_->WriteFile(h, src, count, bytesWritten);
  }
  int64_t SeekFile(IOHandle h, int64_t distance, uint32_t method) override {
    return target_->SeekFile(h, distance, method);
  }
  bool CloseFile(IOHandle h) override { return target_->CloseFile(h); }
  bool FlushFile(IOHandle h) override { return target_->FlushFile(h); }
  bool TruncateFile(IOHandle h) override { return target_->TruncateFile(h); }
  uint32_t GetAttributes(const std::u16string& path) override { return target_->GetAttributes(path); }
  bool SetAttributes(const std::u16string& path, uint32_t attributes) override {
    return target_->SetAttributes(path, attributes);
  }
  // Passed on, so that wrapped files read at an offset in one call as unwrapped ones do (a
  // seek and a read would race when several threads read through one wrapper).
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    return target_->ReadFileAt(h, offset, dest, count, bytesRead);
  }

 protected:
  KAZ_IO& target() { return *target_; }

 private:
  std::unique_ptr<KAZ_IO> target_;
};

// Adds up the bytes read through it (ReadFile and ReadFileAt), from any thread.
class ReadCountingIO : public IOWrapper {
 public:
  ReadCountingIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<std::atomic<uint64_t>> total)
      : IOWrapper(std::move(target)), total_(std::move(total)) {}
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = IOWrapper::ReadFile(h, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    const bool ok = IOWrapper::ReadFileAt(h, offset, dest, count, bytesRead);
    *total_ += *bytesRead;
    return ok;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> total_;
};

// Which call of a fault run fails. Every WriteFile, FlushFile and TruncateFile of the wrappers
// sharing the plan is counted (from 1); the one numbered failAt fails (0: none), and with
// `sticky` every later one too. A failed write writes nothing.
struct FaultPlan {
  uint32_t failAt = 0;
  bool sticky = false;
  uint32_t calls = 0;   // counted so far
  uint32_t failed = 0;  // how many calls were made to fail
};

class FaultInjectingIO : public IOWrapper {
 public:
  FaultInjectingIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<FaultPlan> plan)
      : IOWrapper(std::move(target)), plan_(std::move(plan)) {}
  // A failed write sets code 6, a failed flush 10, a failed truncate 9, as the native layer does.
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  bool FlushFile(IOHandle h) override;
  bool TruncateFile(IOHandle h) override;

 private:
  bool Fails();
  std::shared_ptr<FaultPlan> plan_;
};

// A medium that stops reading: ReadFile and ReadFileAt of the wrappers sharing the plan are
// counted (from 1); the one numbered failAt and every later one fail with code 5 (0: none), as
// failing native reads do. Every later one, since a single failed read may be retried another way.
struct ReadFaultPlan {
  uint32_t failAt = 0;
  uint32_t reads = 0;  // counted so far
};

class FailingReadIO : public IOWrapper {
 public:
  FailingReadIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<ReadFaultPlan> plan)
      : IOWrapper(std::move(target)), plan_(std::move(plan)) {}
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override;
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override;

 private:
  bool Fails();
  std::shared_ptr<ReadFaultPlan> plan_;
};

// A file system that runs out of space: the wrappers sharing the plan may write `budget` bytes
// in all (every WriteFile counts, wherever it writes); the write that reaches the budget writes
// the bytes that still fit and fails (code 6, with the count written), and so does every later
// one until the budget is raised. Flushes and truncations always work; without `flush` a
// flush is not passed on (for sweeps that reload a pack many times and need no durability).
struct SpacePlan {
  uint64_t budget = UINT64_MAX;
  bool flush = true;
  uint64_t written = 0;  // bytes written so far
  uint32_t refused = 0;  // writes that failed
  bool Full() const { return refused != 0; }
};

class OutOfSpaceIO : public IOWrapper {
 public:
  OutOfSpaceIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<SpacePlan> plan)
      : IOWrapper(std::move(target)), plan_(std::move(plan)) {}
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  bool FlushFile(IOHandle h) override { return !plan_->flush || IOWrapper::FlushFile(h); }

 private:
  std::shared_ptr<SpacePlan> plan_;
};

// A crash after the k-th change of the file system. Counted changes (from 1): WriteFile,
// TruncateFile, SetAttributes, an OpenFile that may create or truncate (kCreateNew,
// kCreateAlways) and RemoveFile. The first `survive` changes happen; every later one is dropped
// while reporting success, as if the process had died there and the program went on in a dream:
// a creating open of an existing file opens it without truncating it, of a missing file gives a
// phantom handle that reads nothing and swallows writes. UINT32_MAX: no crash.
struct CrashPlan {
  uint32_t survive = UINT32_MAX;
  uint32_t changes = 0;  // counted so far
  bool Crashed() const { return changes > survive; }
  // Counts one change; true when it is to be carried out.
  bool Allow() { return ++changes <= survive; }
};

class CrashSimulatingIO : public IOWrapper {
 public:
  CrashSimulatingIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<CrashPlan> plan)
      : IOWrapper(std::move(target)), plan_(std::move(plan)) {}
  IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) override;
  bool ReadFile(IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override;
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override;
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  int64_t SeekFile(IOHandle h, int64_t distance, uint32_t method) override;
  bool CloseFile(IOHandle h) override;
  bool FlushFile(IOHandle h) override;
  bool TruncateFile(IOHandle h) override;
  bool SetAttributes(const std::u16string& path, uint32_t attributes) override;

 private:
  static bool IsPhantom(IOHandle h) { return h >= kFirstPhantom; }
  static constexpr IOHandle kFirstPhantom = 0x7FFF0000u;
  std::shared_ptr<CrashPlan> plan_;
  std::map<IOHandle, int64_t> phantoms_;  // phantom handle -> position
  IOHandle nextPhantom_ = kFirstPhantom;
};

// Removes a native file (if it exists) unless the plan's crash has happened; counts as a change.
bool RemoveFileUnlessCrashed(CrashPlan& plan, const std::u16string& path);

// A power failure at the cutAt-th FlushFile (counted from 1 over the wrappers sharing the plan):
// what was written or truncated since a file's last flush had not all reached the disk. With
// `keepFirstPage` the first 4096 bytes of each file are as last written and the rest of those
// changes is lost (the system wrote that page back first, as it may); without, all of them are
// lost. The failing flush reports success and every later change is dropped as after a crash
// (through `crash`, which the remover of the component under test should share).
struct PowerCutPlan {
  uint32_t cutAt = 0;  // 0: no power failure
  bool keepFirstPage = false;
  uint32_t flushes = 0;  // counted so far
  std::shared_ptr<CrashPlan> crash = std::make_shared<CrashPlan>();
  // What each file (by path) has had changed since its last flush, oldest first.
  struct Change {
    uint64_t offset;            // where the write began, or the end a truncation set
    uint64_t end;               // the end of the write (the truncation's offset again)
    uint64_t sizeBefore;        // the file's size before the change
    std::vector<uint8_t> old;   // the bytes the change overwrote or cut off, from `offset`
  };
  std::map<std::u16string, std::vector<Change>> unflushed;
};

class PowerCutIO : public IOWrapper {
 public:
  // Wraps `target` in a CrashSimulatingIO under plan->crash.
  PowerCutIO(std::unique_ptr<KAZ_IO> target, std::shared_ptr<PowerCutPlan> plan);
  IOHandle OpenFile(const std::u16string& path, bool read, bool write, uint32_t disposition) override;
  bool WriteFile(IOHandle h, const void* src, uint32_t count, uint32_t* bytesWritten) override;
  bool CloseFile(IOHandle h) override;
  bool FlushFile(IOHandle h) override;
  bool TruncateFile(IOHandle h) override;

 private:
  // Notes the change about to be made at the handle's position up to `end` (a truncation when
  // `truncation`).
  void Note(IOHandle h, uint64_t end, bool truncation);
  void LoseUnflushed();
  std::shared_ptr<PowerCutPlan> plan_;
  std::map<IOHandle, std::u16string> paths_;
};

}  // namespace kaz::support
