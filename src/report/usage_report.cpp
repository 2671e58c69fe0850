#include "report/usage_report.h"

#include <atomic>
#include <memory>
#include <string>

#include "platform/thread.h"
#include "report/report_config.h"
#include "report/report_handle.h"
#include "report/report_text.h"
#include "report/usage_report_testing.h"

namespace kaz {
namespace {

// The process-wide report state: the project number and the channel, replaced only by the
// test controls. One lock serialises every report, since the channel's counter and socket are
// shared by all roots and threads.
class UsageReport {
 public:
  UsageReport() {
    Build(ReadReportConfigBesideExecutable(), CollectorQueryPolicy());
    alive.store(true, std::memory_order_release);
  }
  ~UsageReport() { alive.store(false, std::memory_order_release); }

  void Build(const ReportConfig& config, const CollectorQueryPolicy& policy) {
    platform::ScopedLock hold(lock_);
    handle_.reset();  // the old socket closes before a new one is opened
    projectId_ = config.projectId;
    handle_ = ReportHandle::Create(config.endpoint, policy);
  }

  bool Send(const char16_t* text, int32_t reportType) {
    platform::ScopedLock hold(lock_);
    if (projectId_ == 0 || handle_ == nullptr) return false;
    if (text == nullptr) return handle_->SendReport(projectId_, reportType, nullptr);
    const std::string ansi = ReportTextToAnsi(text);
    return handle_->SendReport(projectId_, reportType, &ansi);
  }

  int32_t ProjectId() {
    platform::ScopedLock hold(lock_);
    return projectId_;
  }
  bool HasChannel() {
    platform::ScopedLock hold(lock_);
    return handle_ != nullptr;
  }
  std::string CollectorAddress() {
    platform::ScopedLock hold(lock_);
    return handle_ != nullptr ? handle_->CollectorAddress() : std::string();
  }
  uint32_t CollectorPort() {
    platform::ScopedLock hold(lock_);
    return handle_ != nullptr ? handle_->CollectorPort() : 0;
  }

  // False before construction has finished and after destruction (at unload a late report from
  // another static destructor is dropped instead of touching a dead object).
  static std::atomic<bool> alive;

 private:
  platform::CriticalSection lock_;
  int32_t projectId_ = 0;
  std::unique_ptr<ReportHandle> handle_;
};

std::atomic<bool> UsageReport::alive{false};

UsageReport& Instance() {
  static UsageReport instance;
  return instance;
}

#if !defined(_WIN32)
// Reads the configuration and prepares the channel while the library loads.
const bool builtAtLoad = (Instance(), true);
#endif
// On Windows the library loads under the loader lock, where starting Winsock (which loads its
// helper DLLs) may deadlock and waiting for a collector's answer would hold up every other
// load: the channel is prepared by the first report instead.

}  // namespace

bool SendUsageReport(const char16_t* text, int32_t reportType) {
  UsageReport& report = Instance();
  if (!UsageReport::alive.load(std::memory_order_acquire)) return false;
  return report.Send(text, reportType);
}

namespace report_testing {

void ReloadUsageReport(const std::u16string& configDirectory, const CollectorQueryPolicy& policy) {
  Instance().Build(ReadReportConfig(configDirectory), policy);
}

void ReloadUsageReportWith(const ReportConfig& config, const CollectorQueryPolicy& policy) {
  Instance().Build(config, policy);
}

int32_t ProjectId() { return Instance().ProjectId(); }
bool HasChannel() { return Instance().HasChannel(); }
std::string CollectorAddress() { return Instance().CollectorAddress(); }
uint32_t CollectorPort() { return Instance().CollectorPort(); }

}  // namespace report_testing
}  // namespace kaz
