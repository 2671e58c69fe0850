// The connection context of the usage report: the collector that reports go to, its socket
// and the sequence counter of the datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace kaz {

// Where the collector service is reached: a host (dotted quad, or a name listed in the hosts
// file; no name server is ever asked) and a UDP port.
struct CollectorEndpoint {
  std::string host;
  uint32_t port = 0;
};

// How patiently the collector list is asked for.
struct CollectorQueryPolicy {
  uint32_t attempts = 3;
  uint32_t replyWaitMs = 2000;
};

// Owns one non-blocking UDP socket connected to the chosen collector. Not copyable; not
// thread-safe (the caller serialises Send).
class ReportHandle {
 public:
  // Builds the channel. A host name is its own and only collector. A dotted-quad host is asked
  // for its collector list (command 3, at most `policy.attempts` requests, each answered within
  // `policy.replyWaitMs`); the first listed collector is used, and it must carry the endpoint's
  // own address text. Returns null when the endpoint is unusable, does not resolve, gives no
  // acceptable answer or any socket step fails. Never logs, never sets an error code.
  static std::unique_ptr<ReportHandle> Create(const CollectorEndpoint& endpoint,
                                              const CollectorQueryPolicy& policy);

  ReportHandle(const ReportHandle&) = delete;
  ReportHandle& operator=(const ReportHandle&) = delete;

  // Encodes one usage report (IntList {projectId, reportType}; StrList {*ansiText} when the
  // text is not null) with the next sequence number and sends it once without waiting. True
  // when the datagram was handed to the network or the socket was momentarily busy; false when
  // encoding (text over 127 bytes) or sending failed.
  bool SendReport(int32_t projectId, int32_t reportType, const std::string* ansiText);

  // The collector that reports go to, and the sequence number of the last datagram.
  const std::string& CollectorAddress() const { return address_; }
  uint32_t CollectorPort() const { return port_; }
  uint32_t LastSequence() const { return seq_; }

 private:
  ReportHandle() = default;

  std::string address_;
  uint32_t port_ = 0;
  platform::UdpSocket socket_;
  uint32_t seq_ = 0;
};

}  // namespace kaz
