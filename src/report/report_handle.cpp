/*
 * Sets up the UDP channel to a collector and sends usage reports over it. Create connects straight
 * to a host name, but first queries a host of digits and dots for its collector list on a
 * temporary socket; either way it ends by connecting the handle's own socket. Queries and reports
 * share one sequence counter, so report numbers continue from the last query.
 */
#include "report/report_handle.h"

#include "platform/random.h"
#include "report/datagram.h"

namespace kaz {
namespace {

bool IsDigitsAndDots(const std::string& host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool UsablePort(uint32_t port) { return port >= 1 && port <= 0xFFFF; }

// Opens a non-blocking socket connected to host:port.
bool ConnectTo(const std::string& host, uint32_t port, platform::UdpSocket* socket) {
  uint32_t address;
  // The order matters: address is used only once ResolveIpv4 has succeeded, and the port check
  // makes the 16-bit cast lossless.
  return UsablePort(port) && platform::ResolveIpv4(host, &address) && socket->Open() &&
         socket->Connect(address, static_cast<uint16_t>(port));
}

// A pseudo-random start for the sequence counter, 0 to 32767.
uint32_t InitialSequence() {
  platform::SeedRandomFromTime();
  return platform::NextRandom();
}

}  // namespace

std::unique_ptr<ReportHandle> ReportHandle::Create(const CollectorEndpoint& endpoint,
                                                   const CollectorQueryPolicy& policy) {
  if (endpoint.host.empty() || !UsablePort(endpoint.port)) return nullptr;
  std::unique_ptr<ReportHandle> handle(new ReportHandle());
  handle->seq_ = InitialSequence();
  handle->address_ = endpoint.host;
  handle->port_ = endpoint.port;

  if (IsDigitsAndDots(endpoint.host)) {
    // Ask the endpoint which collector to report to.
    platform::UdpSocket query;
    if (!ConnectTo(endpoint.host, endpoint.port, &query)) return nullptr;
    std::vector<uint8_t> request;
    // One spare byte reveals oversized datagrams: Receive cuts them to the capacity, so they show
    // up as 20157 bytes and are skipped below.
    std::vector<uint8_t> reply(kQosMaxDatagram + 1);
    bool answered = false;
    QOSGetRes list;
    for (uint32_t attempt = 0; attempt < policy.attempts && !answered; ++attempt) {
      QOSCSPkgHead head;
      head.Cmd = kQosCmdGetReq;
      // A fresh number per attempt keeps a late reply to an earlier request from being taken for
      // the current answer.
      head.Seq = ++handle->seq_;
      if (!EncodeGetReq(head, QOSGetReq(), &request)) return nullptr;
      if (query.Send(request.data(), request.size()) == platform::SendResult::kFailed) continue;
      // Within the wait, datagrams that are not the answer to this request are skipped.
      const uint64_t deadline = platform::MonotonicMilliseconds() + policy.replyWaitMs;
      for (;;) {
        uint64_t now = platform::MonotonicMilliseconds();
        // Only the time left is waited for, so skipped datagrams do not extend the limit; testing
        // now first keeps the subtraction from wrapping.
        if (now >= deadline || !query.WaitReadable(static_cast<uint32_t>(deadline - now))) break;
        int64_t n = query.Receive(reply.data(), reply.size());
        if (n <= 0 || static_cast<size_t>(n) > kQosMaxDatagram) continue;
        QOSCSPkgHead replyHead;
        if (DecodeGetRes(reply.data(), static_cast<size_t>(n), &replyHead, &list) &&
            replyHead.Seq == head.Seq) {
          answered = true;
          break;
        }
      }
    }
    if (!answered) return nullptr;
    handle->address_ = list.ConndIPPortList[0].ConndIP;
    handle->port_ = list.ConndIPPortList[0].ConndPort;
    // Only a collector at the endpoint's own address is used.
    if (handle->address_ != endpoint.host) return nullptr;
  }

  if (!ConnectTo(handle->address_, handle->port_, &handle->socket_)) return nullptr;
  return handle;
}

bool ReportHandle::SendReport(int32_t projectId, int32_t reportType, const std::string* ansiText) {
  QOSCSPkgHead head;
  head.Cmd = kQosCmdReport;
  head.Seq = seq_ + 1;
  std::vector<uint8_t> datagram;
  if (!EncodeReport(head, MakeUsageReport(projectId, reportType, ansiText), &datagram)) return false;
  // The number is taken only after encoding succeeds. Starting from 100, a text that is too long
  // leaves 100, while a failed send leaves 101.
  seq_ = head.Seq;
  return socket_.Send(datagram.data(), datagram.size()) != platform::SendResult::kFailed;
}

}  // namespace kaz
