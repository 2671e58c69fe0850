// A collector on 127.0.0.1 for the report tests, and an independent reader of the datagrams it
// receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace kaz::testing {

// A UDP socket bound to a free port of 127.0.0.1.
class LoopbackCollector {
 public:
  LoopbackCollector() {
    ok_ = socket_.Open() && socket_.Bind(platform::kLoopbackIpv4, 0) && socket_.LocalPort(&port_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

  // One datagram within `timeoutMs`; false when none came.
  bool Receive(std::vector<uint8_t>* datagram, uint32_t timeoutMs, uint16_t* fromPort = nullptr) {
    datagram->assign(70000, 0);
    if (!socket_.WaitReadable(timeoutMs)) return false;
    int64_t n = socket_.Receive(datagram->data(), datagram->size(), nullptr, fromPort);
    if (n < 0) return false;
    datagram->resize(static_cast<size_t>(n));
    return true;
  }
  bool Reply(const std::vector<uint8_t>& datagram, uint16_t toPort) {
    return socket_.SendTo(datagram.data(), datagram.size(), platform::kLoopbackIpv4, toPort) ==
           platform::SendResult::kSent;
  }

 private:
  platform::UdpSocket socket_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// The fields of a report datagram, read byte by byte.
struct ReceivedReport {
  uint16_t magic = 0, headLen = 0, bodyLen = 0, cmd = 0;
  uint32_t protoVer = 0, seq = 0;
  int32_t businessId = 0;
  std::vector<std::string> ids;  // CltID, ServerID
  std::vector<int32_t> qos;      // QosNum, QosID, QosVal, AppendDescFlag
  std::vector<int32_t> ints;
  std::vector<std::string> strs;
  int32_t flag = -1;
};

class BigEndianCursor {
 public:
  explicit BigEndianCursor(const std::vector<uint8_t>& b) : b_(b) {}
  uint32_t U32() {
    if (at_ + 4 > b_.size()) return Fail();
    uint32_t v = (uint32_t{b_[at_]} << 24) | (uint32_t{b_[at_ + 1]} << 16) | (uint32_t{b_[at_ + 2]} << 8) | b_[at_ + 3];
    at_ += 4;
    return v;
  }
  uint16_t U16() {
    if (at_ + 2 > b_.size()) return static_cast<uint16_t>(Fail());
    uint16_t v = static_cast<uint16_t>(b_[at_] << 8 | b_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::string Str() {
    uint32_t len = U32();
    if (!ok_ || len == 0 || at_ + len > b_.size() || b_[at_ + len - 1] != 0) {
      Fail();
      return std::string();
    }
    std::string s(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + len - 1));
    at_ += len;
    return s;
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return at_ == b_.size(); }

 private:
  uint32_t Fail() {
    ok_ = false;
    at_ = b_.size();
    return 0;
  }
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Reads a whole report datagram; false when its layout is broken.
inline bool ParseReport(const std::vector<uint8_t>& d, ReceivedReport* r) {
  BigEndianCursor c(d);
  r->magic = c.U16();
  r->headLen = c.U16();
  r->bodyLen = c.U16();
  r->cmd = c.U16();
  r->protoVer = c.U32();
  r->seq = c.U32();
  r->businessId = static_cast<int32_t>(c.U32());
  r->ids = {c.Str(), c.Str()};
  r->qos.clear();
  for (int i = 0; i < 4; ++i) r->qos.push_back(static_cast<int32_t>(c.U32()));
  r->ints.assign(c.U32(), 0);
  if (r->ints.size() > 30) return false;
  for (int32_t& v : r->ints) v = static_cast<int32_t>(c.U32());
  r->strs.assign(c.U32(), std::string());
  if (r->strs.size() > 10) return false;
  for (std::string& s : r->strs) s = c.Str();
  r->flag = static_cast<int32_t>(c.U32());
  return c.ok() && c.AtEnd() && r->bodyLen == d.size() - 16;
}

// Writes `content` to the file `name` in the native directory `dir`.
inline void WriteTextFile(const std::string& dir, const std::string& name, const std::string& content) {
  std::ofstream(dir + "/" + name, std::ios::binary) << content;
}

}  // namespace kaz::testing
