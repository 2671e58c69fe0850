// Records of the collector protocol and their big-endian datagram encoding.
//
// A datagram is one QOSCSPkg: a 16-byte head followed by a body chosen by the head's command.
// Integers are written most significant byte first; a string as a 32-bit length (characters
// plus one), the characters and one zero byte; an array as exactly its counted elements; a union
// as the one member its selector names; a structure as its fields in order without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kaz {

constexpr uint16_t kQosMagic = 30066;  // 0x7572
constexpr uint16_t kQosHeadLen = 16;
constexpr uint32_t kQosProtoVer = 11;
constexpr int32_t kQosBusinessId = 100;
constexpr int32_t kQosUsageQosId = 5701;
// The largest datagram a collector sends.
constexpr size_t kQosMaxDatagram = 20156;

// Command numbers of the protocol.
enum : uint16_t {
  kQosCmdSpeedReq = 1,
  kQosCmdSpeedRes = 2,
  kQosCmdGetReq = 3,  // collector-list request, body QOSGetReq
  kQosCmdGetRes = 4,  // collector-list reply, body QOSGetRes
  kQosCmdReport = 5,  // report, body QOSRep
};

// Selector values of QOSCSQosRep::AppendDescFlag.
enum : int32_t { kAppendDescNo = 0, kAppendDescSpecial = 1, kAppendDescComm = 2 };

// Field widths (a string field N bytes wide holds at most N - 1 characters) and array maxima.
constexpr size_t kCltIdWidth = 32;
constexpr size_t kServerIdWidth = 32;
constexpr size_t kDescStrWidth = 128;
constexpr size_t kConndIpWidth = 32;
constexpr size_t kMaxQosList = 8;
constexpr size_t kMaxDescInts = 30;
constexpr size_t kMaxDescStrs = 10;
constexpr size_t kMaxConndList = 16;

struct QOSCSPkgHead {
  uint16_t Magic = kQosMagic;
  uint16_t HeadLen = kQosHeadLen;
  uint16_t BodyLen = 0;
  uint16_t Cmd = 0;
  uint32_t ProtoVer = kQosProtoVer;
  uint32_t Seq = 0;
};

struct QOSAppendDescComm {
  std::vector<int32_t> IntList;      // IntNum = size, at most kMaxDescInts
  std::vector<std::string> StrList;  // StrNum = size, at most kMaxDescStrs, each < kDescStrWidth
};

struct QOSCSQosRep {
  int32_t QosID = 0;
  int32_t QosVal = 0;
  int32_t AppendDescFlag = kAppendDescNo;
  int32_t Res = 0;               // the member of kAppendDescNo
  QOSAppendDescComm AppendDesc;  // the member of kAppendDescComm
};

struct QOSRep {
  int32_t BusinessID = kQosBusinessId;
  std::string CltID;
  std::string ServerID;
  std::vector<QOSCSQosRep> QosList;  // QosNum = size, at most kMaxQosList
  int32_t Flag = 0;
};

struct QOSGetReq {
  int32_t BusinessID = kQosBusinessId;
  uint16_t QosResFlag = 24;
  uint16_t SpdFlag = 0;  // no speed-test data follows
};

// One collector of a collector-list reply.
struct QOSConndIPPort {
  std::string ConndIP;  // address text, at most kConndIpWidth - 1 characters
  uint32_t ConndPort = 0;
};

// Collector-list reply body, in this order: BusinessID (32-bit), ConndNum (32-bit, 1 to
// kMaxConndList), then ConndNum entries of {ConndIP string kConndIpWidth wide, ConndPort 32-bit}.
struct QOSGetRes {
  int32_t BusinessID = kQosBusinessId;
  std::vector<QOSConndIPPort> ConndIPPortList;
};

// The body of one usage report: business 100, empty client and server ids, one QosList entry
// (QosID 5701, QosVal 0, common description with IntList {projectId, reportType} and, when `text`
// is not null, StrList {*text}), Flag 0. The text must already fit its field (at most 127 bytes).
QOSRep MakeUsageReport(int32_t projectId, int32_t reportType, const std::string* text);

// Each Encode* replaces `out` with the whole datagram of `head` and the body; HeadLen and
// BodyLen are written by the encoder, the other head fields are taken from `head`. Returns
// false (and leaves `out` empty) when a string is too long for its field, a count exceeds its
// maximum, a selector is not one this system encodes, or the body exceeds 65535 bytes.
bool EncodeReport(const QOSCSPkgHead& head, const QOSRep& body, std::vector<uint8_t>* out);
bool EncodeGetReq(const QOSCSPkgHead& head, const QOSGetReq& body, std::vector<uint8_t>* out);
bool EncodeGetRes(const QOSCSPkgHead& head, const QOSGetRes& body, std::vector<uint8_t>* out);

// Decodes the head of a datagram of `size` bytes. False when it is shorter than a head, the
// magic is wrong, HeadLen is not 16 or BodyLen is not the number of bytes after the head.
bool DecodeHead(const uint8_t* data, size_t size, QOSCSPkgHead* head);

// Decodes a whole collector-list reply: a valid head with Cmd 4 and a body that is exactly
// BodyLen bytes of QOSGetRes with at least one entry, each string terminated inside its field.
// False for anything else; `head` and `body` are then unspecified.
bool DecodeGetRes(const uint8_t* data, size_t size, QOSCSPkgHead* head, QOSGetRes* body);

}  // namespace kaz
