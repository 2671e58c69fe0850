/*
 * Turns protocol records into big-endian datagrams and back. Encoding goes through EncodePkg,
 * which writes the head, lets a per-command lambda append the body and then fills in the body
 * length; decoding checks the head first and reads the body from the bytes after it. Writer and
 * Reader keep a sticky failure flag instead of returning an error for each field, so callers run
 * straight through and must test ok() before they use the result.
 */
#include "report/datagram.h"

#include <cstring>

namespace kaz {
namespace {

// Appends big-endian fields; any field that does not fit its declared bounds marks the whole
// record as failed.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

  void U16(uint16_t v) {
    out_->push_back(static_cast<uint8_t>(v >> 8));
    out_->push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    out_->push_back(static_cast<uint8_t>(v >> 24));
    out_->push_back(static_cast<uint8_t>(v >> 16));
    out_->push_back(static_cast<uint8_t>(v >> 8));
    out_->push_back(static_cast<uint8_t>(v));
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  // The terminator takes one byte of the field, so a width of 32 admits 31 characters. An embedded
  // zero is refused because Reader::Str would reject it. "abc" is written as 00 00 00 04 61 62 63
  // 00.
  void Str(const std::string& s, size_t fieldWidth) {
    if (s.size() >= fieldWidth || std::memchr(s.data(), 0, s.size()) != nullptr) {
      ok_ = false;
      return;
    }
    U32(static_cast<uint32_t>(s.size() + 1));
    out_->insert(out_->end(), s.begin(), s.end());
    out_->push_back(0);
  }
  // An excessive count is still written, and its elements may follow; EncodePkg discards the whole
  // buffer at the end.
  void Count(size_t n, size_t max) {
    if (n > max) ok_ = false;
    U32(static_cast<uint32_t>(n));
  }
  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  std::vector<uint8_t>* out_;
  bool ok_ = true;
};

// Reads big-endian fields from a bounded range; reading past the end fails the whole record.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}

  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | p_[3];
    p_ += 4;
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  // A string of a field `fieldWidth` wide: length 1..fieldWidth, zero only at the end.
  std::string Str(size_t fieldWidth) {
    uint32_t len = U32();
    // A zero length must be refused here, or chars[len - 1] below would read outside the string.
    if (!ok_ || len == 0 || len > fieldWidth || !Need(len)) {
      ok_ = false;
      return std::string();
    }
    const char* chars = reinterpret_cast<const char*>(p_);
    if (chars[len - 1] != 0 || std::memchr(chars, 0, len - 1) != nullptr) {
      ok_ = false;
      return std::string();
    }
    p_ += len;
    return std::string(chars, len - 1);
  }
  bool ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  void Fail() { ok_ = false; }

 private:
  // Compares with the bytes left rather than computing p_ + n, which could point past the buffer
  // for a large n. After one failure, later reads return zero or an empty string and do not
  // advance.
  bool Need(size_t n) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

void WriteQosRep(Writer& w, const QOSCSQosRep& rep) {
  w.I32(rep.QosID);
  w.I32(rep.QosVal);
  w.I32(rep.AppendDescFlag);
  switch (rep.AppendDescFlag) {
    case kAppendDescNo:
      w.I32(rep.Res);
      break;
    case kAppendDescComm:
      w.Count(rep.AppendDesc.IntList.size(), kMaxDescInts);
      for (int32_t v : rep.AppendDesc.IntList) w.I32(v);
      w.Count(rep.AppendDesc.StrList.size(), kMaxDescStrs);
      for (const std::string& s : rep.AppendDesc.StrList) w.Str(s, kDescStrWidth);
      break;
    default:
      w.Fail();  // the special description is never sent
      break;
  }
}

// Writes a head with a placeholder BodyLen, lets `body` write itself, then patches BodyLen.
template <typename BodyWriter>
bool EncodePkg(const QOSCSPkgHead& head, std::vector<uint8_t>* out, BodyWriter writeBody) {
  out->clear();
  Writer w(out);
  w.U16(head.Magic);
  w.U16(kQosHeadLen);
  // BodyLen placeholder at offsets 4 and 5, patched once the body's size is known. A
  // collector-list request has a body of 4 + 2 + 2 bytes, so these bytes end up as 00 08.
  w.U16(0);
  w.U16(head.Cmd);
  w.U32(head.ProtoVer);
  w.U32(head.Seq);
  writeBody(w);
  size_t bodyLen = out->size() - kQosHeadLen;
  if (!w.ok() || bodyLen > 0xFFFF) {
    out->clear();
    return false;
  }
  (*out)[4] = static_cast<uint8_t>(bodyLen >> 8);
  (*out)[5] = static_cast<uint8_t>(bodyLen);
  return true;
}

}  // namespace

QOSRep MakeUsageReport(int32_t projectId, int32_t reportType, const std::string* text) {
  QOSRep rep;
  QOSCSQosRep qos;
  qos.QosID = kQosUsageQosId;
  qos.QosVal = 0;
  qos.AppendDescFlag = kAppendDescComm;
  qos.AppendDesc.IntList = {projectId, reportType};
  // A null text gives a string count of 0; an empty text gives a count of 1 and one empty string.
  if (text != nullptr) qos.AppendDesc.StrList.push_back(*text);
  rep.QosList.push_back(std::move(qos));
  return rep;
}

bool EncodeReport(const QOSCSPkgHead& head, const QOSRep& body, std::vector<uint8_t>* out) {
  return EncodePkg(head, out, [&body](Writer& w) {
    w.I32(body.BusinessID);
    w.Str(body.CltID, kCltIdWidth);
    w.Str(body.ServerID, kServerIdWidth);
    w.Count(body.QosList.size(), kMaxQosList);
    for (const QOSCSQosRep& rep : body.QosList) WriteQosRep(w, rep);
    w.I32(body.Flag);
  });
}

bool EncodeGetReq(const QOSCSPkgHead& head, const QOSGetReq& body, std::vector<uint8_t>* out) {
  return EncodePkg(head, out, [&body](Writer& w) {
    w.I32(body.BusinessID);
    w.U16(body.QosResFlag);
    w.U16(body.SpdFlag);
    if (body.SpdFlag != 0) w.Fail();  // speed-test data is never sent
  });
}

bool EncodeGetRes(const QOSCSPkgHead& head, const QOSGetRes& body, std::vector<uint8_t>* out) {
  return EncodePkg(head, out, [&body](Writer& w) {
    w.I32(body.BusinessID);
    w.Count(body.ConndIPPortList.size(), kMaxConndList);
    for (const QOSConndIPPort& c : body.ConndIPPortList) {
      w.Str(c.ConndIP, kConndIpWidth);
      w.U32(c.ConndPort);
    }
  });
}

bool DecodeHead(const uint8_t* data, size_t size, QOSCSPkgHead* head) {
  if (data == nullptr || size < kQosHeadLen) return false;
  Reader r(data, kQosHeadLen);
  head->Magic = r.U16();
  head->HeadLen = r.U16();
  head->BodyLen = r.U16();
  head->Cmd = r.U16();
  head->ProtoVer = r.U32();
  head->Seq = r.U32();
  // Requires an exact size: a datagram of 24 bytes must declare a BodyLen of 8, so both truncated
  // and padded ones are refused.
  return r.ok() && head->Magic == kQosMagic && head->HeadLen == kQosHeadLen &&
         size_t{head->BodyLen} == size - kQosHeadLen;
}

bool DecodeGetRes(const uint8_t* data, size_t size, QOSCSPkgHead* head, QOSGetRes* body) {
  if (!DecodeHead(data, size, head) || head->Cmd != kQosCmdGetRes) return false;
  // DecodeHead has ensured at least 16 bytes, so the subtraction cannot wrap.
  Reader r(data + kQosHeadLen, size - kQosHeadLen);
  body->BusinessID = r.I32();
  uint32_t count = r.U32();
  // The count is bounded before entries are read; refusing 0 lets ReportHandle::Create use the
  // first entry without a test of its own.
  if (!r.ok() || count == 0 || count > kMaxConndList) return false;
  body->ConndIPPortList.clear();
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    QOSConndIPPort c;
    c.ConndIP = r.Str(kConndIpWidth);
    c.ConndPort = r.U32();
    body->ConndIPPortList.push_back(std::move(c));
  }
  return r.ok() && r.AtEnd();
}

}  // namespace kaz
