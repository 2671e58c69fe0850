/*
 * Pins the wire format of the report datagrams byte for byte, then checks what encoders and
 * decoder refuse. Expected datagrams are written out by hand, so a mistake made alike in encoding
 * and decoding still shows. The decoder tests start from a valid encoded reply and damage it in
 * one place, adjusting the body length where it would otherwise hide the check they aim at.
 */
#include "report/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaz {
namespace {

using Bytes = std::vector<uint8_t>;

// Sets only the command and sequence number. The body length is left to the encoder, which knows
// it once the body is written.
QOSCSPkgHead ReportHead(uint32_t seq) {
  QOSCSPkgHead head;
  head.Cmd = kQosCmdReport;
  head.Seq = seq;
  return head;
}

void Append(Bytes* b, std::initializer_list<uint8_t> bytes) { b->insert(b->end(), bytes); }

TEST(DatagramTest, StatisticsReportMatchesTheReferenceDatagram) {
  const std::string text = "4;2500;1500;10;52428800;0.750";
  ASSERT_EQ(29u, text.size());
  Bytes expected;
  // Numbers are big-endian. 0x0010 is the head length of 16 and 0x0054 the body length of 84,
  // which together make the 100 bytes checked below.
  Append(&expected, {0x75, 0x72, 0x00, 0x10, 0x00, 0x54, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0B});
  Append(&expected, {0x89, 0xAB, 0xCD, 0xEF});
  Append(&expected, {0x00, 0x00, 0x00, 0x64});
  Append(&expected, {0x00, 0x00, 0x00, 0x01, 0x00});
  Append(&expected, {0x00, 0x00, 0x00, 0x01, 0x00});
  Append(&expected, {0x00, 0x00, 0x00, 0x01});
  Append(&expected, {0x00, 0x00, 0x16, 0x45});
  Append(&expected, {0x00, 0x00, 0x00, 0x00});
  Append(&expected, {0x00, 0x00, 0x00, 0x02});
  Append(&expected, {0x00, 0x00, 0x00, 0x02});
  Append(&expected, {0x00, 0x00, 0x00, 0x07});
  Append(&expected, {0x00, 0x00, 0x00, 0x04});
  Append(&expected, {0x00, 0x00, 0x00, 0x01});
  // The string length counts the terminating zero: 29 characters give 0x1E, or 30.
  Append(&expected, {0x00, 0x00, 0x00, 0x1E});
  expected.insert(expected.end(), text.begin(), text.end());
  Append(&expected, {0x00});
  Append(&expected, {0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(100u, expected.size());

  Bytes out;
  ASSERT_TRUE(EncodeReport(ReportHead(0x89ABCDEFu), MakeUsageReport(7, 4, &text), &out));
  EXPECT_EQ(expected, out);
}

TEST(DatagramTest, ReportSizeFollowsTheTextLength) {
  struct Case {
    const char* name;
    bool hasText;
    size_t length;
    size_t datagramSize;  // 0: refused
  };
  // Without text the datagram has 66 bytes. A string adds 4 for its length and 1 for its
  // terminator, so empty text gives 71 and the longest, 127 bytes, gives 198.
  const Case cases[] = {
      {"no text", false, 0, 66},    {"empty text", true, 0, 71}, {"one byte", true, 1, 72},
      {"longest", true, 127, 198}, {"one too long", true, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.length, 'x');
    // Filled beforehand to show that success replaces the old content and a refusal empties it.
    Bytes out{1, 2, 3};
    bool ok = EncodeReport(ReportHead(1), MakeUsageReport(3, 0, c.hasText ? &text : nullptr), &out);
    EXPECT_EQ(c.datagramSize != 0, ok);
    EXPECT_EQ(c.datagramSize, out.size());
    if (ok) {
      // Bytes 4 and 5 hold the body length, which leaves out the 16-byte head.
      EXPECT_EQ(c.datagramSize - 16, size_t{out[4]} << 8 | out[5]);
      // StrNum sits right after the two IntList values.
      EXPECT_EQ(c.hasText ? 1 : 0, out[16 + 4 + 5 + 5 + 4 + 12 + 4 + 8 + 3]);
    }
  }
}

TEST(DatagramTest, ReportRefusesTextWithEmbeddedZero) {
  // The explicit length keeps the zero inside the string. On the wire a zero ends the text, so a
  // reader would lose "cd".
  std::string text("ab\0cd", 5);
  Bytes out;
  EXPECT_FALSE(EncodeReport(ReportHead(1), MakeUsageReport(3, 0, &text), &out));
  EXPECT_TRUE(out.empty());
}

TEST(DatagramTest, ReportRefusesCountsAboveTheirMaximum) {
  QOSRep tooManyReps = MakeUsageReport(1, 1, nullptr);
  // The list is filled with copies of a valid entry, so that only the count can cause the refusal.
  tooManyReps.QosList.resize(kMaxQosList + 1, tooManyReps.QosList[0]);
  QOSRep tooManyInts = MakeUsageReport(1, 1, nullptr);
  tooManyInts.QosList[0].AppendDesc.IntList.resize(kMaxDescInts + 1);
  QOSRep special = MakeUsageReport(1, 1, nullptr);
  special.QosList[0].AppendDescFlag = kAppendDescSpecial;
  Bytes out;
  EXPECT_FALSE(EncodeReport(ReportHead(1), tooManyReps, &out));
  EXPECT_FALSE(EncodeReport(ReportHead(1), tooManyInts, &out));
  EXPECT_FALSE(EncodeReport(ReportHead(1), special, &out));
}

TEST(DatagramTest, DescriptionWithoutMemberWritesItsReservedField) {
  QOSRep rep = MakeUsageReport(1, 1, nullptr);
  rep.QosList[0].AppendDescFlag = kAppendDescNo;
  rep.QosList[0].Res = 0x01020304;
  Bytes out;
  ASSERT_TRUE(EncodeReport(ReportHead(1), rep, &out));
  // head, BusinessID, two empty ids, QosNum, QosID, QosVal, flag, Res, Flag
  ASSERT_EQ(16u + 4 + 5 + 5 + 4 + 4 + 4 + 4 + 4 + 4, out.size());
  // These are the last three fields: the flag 0, the reserved value in big-endian order and the
  // closing 0. No integer or string counts appear between them.
  EXPECT_EQ((Bytes{0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}), Bytes(out.end() - 12, out.end()));
}

TEST(DatagramTest, CollectorListRequestLayout) {
  QOSCSPkgHead head;
  head.Cmd = kQosCmdGetReq;
  // The two low bytes differ, so a wrong byte order would show in the expected bytes.
  head.Seq = 0x00000102;
  Bytes out;
  ASSERT_TRUE(EncodeGetReq(head, QOSGetReq(), &out));
  EXPECT_EQ((Bytes{0x75, 0x72, 0x00, 0x10, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0x0B, 0, 0, 1, 2,
                   0, 0, 0, 0x64, 0x00, 0x18, 0x00, 0x00}),
            out);
}

// Builds a valid reply for the decoder tests. The check is an EXPECT because ASSERT cannot be used
// in a function that returns a value.
Bytes ReplyBytes(uint32_t seq, const std::vector<QOSConndIPPort>& list) {
  QOSCSPkgHead head;
  head.Cmd = kQosCmdGetRes;
  head.Seq = seq;
  QOSGetRes body;
  body.ConndIPPortList = list;
  Bytes out;
  EXPECT_TRUE(EncodeGetRes(head, body, &out));
  return out;
}

TEST(DatagramTest, CollectorListReplyLayoutAndRoundTrip) {
  // The second port does not fit in 16 bits, which shows that ports travel as four bytes and are
  // not cut.
  Bytes out = ReplyBytes(9, {{"10.1.2.3", 8001}, {"127.0.0.1", 0x12345678}});
  Bytes expected{0x75, 0x72, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0x0B, 0, 0, 0, 9,
                 0, 0, 0, 0x64, 0, 0, 0, 2, 0, 0, 0, 9};
  std::string first = "10.1.2.3";
  expected.insert(expected.end(), first.begin(), first.end());
  Append(&expected, {0, 0, 0, 0x1F, 0x41, 0, 0, 0, 10});
  std::string second = "127.0.0.1";
  expected.insert(expected.end(), second.begin(), second.end());
  Append(&expected, {0, 0x12, 0x34, 0x56, 0x78});
  // The body length was left 0 above and is filled in once the total is known: 59 bytes in all,
  // less the head, gives 43.
  expected[5] = static_cast<uint8_t>(expected.size() - 16);
  EXPECT_EQ(expected, out);

  QOSCSPkgHead head;
  QOSGetRes body;
  ASSERT_TRUE(DecodeGetRes(out.data(), out.size(), &head, &body));
  EXPECT_EQ(9u, head.Seq);
  EXPECT_EQ(kQosCmdGetRes, head.Cmd);
  ASSERT_EQ(2u, body.ConndIPPortList.size());
  EXPECT_EQ("10.1.2.3", body.ConndIPPortList[0].ConndIP);
  EXPECT_EQ(8001u, body.ConndIPPortList[0].ConndPort);
  EXPECT_EQ("127.0.0.1", body.ConndIPPortList[1].ConndIP);
  EXPECT_EQ(0x12345678u, body.ConndIPPortList[1].ConndPort);
}

TEST(DatagramTest, CollectorListReplyRefusesEveryTruncation) {
  Bytes good = ReplyBytes(5, {{"127.0.0.1", 9000}});
  // Tries lengths 0 to 41 of a 42-byte reply, so the complete datagram is the one length left out.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(good.begin(), good.begin() + n);
    // Keep BodyLen consistent with the cut so that the body decoder itself must notice.
    if (n >= 16) cut[5] = static_cast<uint8_t>(n - 16);
    QOSCSPkgHead head;
    QOSGetRes body;
    EXPECT_FALSE(DecodeGetRes(cut.data(), cut.size(), &head, &body));
  }
}

TEST(DatagramTest, CollectorListReplyRefusesMalformedFields) {
  const Bytes good = ReplyBytes(5, {{"127.0.0.1", 9000}});
  // Offsets: head 0..15, BusinessID 16, ConndNum 20, string length 24, characters 28..36,
  // terminator 37, port 38..41.
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  };
  // Each case changes one byte of a good reply. With "length past end", a string of 30 bytes
  // starting at offset 28 would reach offset 58, beyond the 42 bytes present.
  const Case cases[] = {
      {"bad magic", 0, 0x00},          {"head length", 3, 0x11},     {"body length", 5, 0x00},
      {"wrong command", 7, 0x05},      {"no entries", 23, 0x00},     {"too many entries", 23, 17},
      {"string length zero", 27, 0},   {"string too long", 27, 33},  {"length past end", 27, 30},
      {"no terminator", 37, 'x'},      {"embedded zero", 30, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    bad[c.offset] = c.value;
    QOSCSPkgHead head;
    QOSGetRes body;
    EXPECT_FALSE(DecodeGetRes(bad.data(), bad.size(), &head, &body));
  }
  Bytes trailing = good;
  trailing.push_back(0);
  // The body length is raised to include the extra byte, so the refusal must come from data left
  // over after the last entry.
  trailing[5] = static_cast<uint8_t>(trailing.size() - 16);
  QOSCSPkgHead head;
  QOSGetRes body;
  EXPECT_FALSE(DecodeGetRes(trailing.data(), trailing.size(), &head, &body));
  // The unchanged reply still decodes, so the refusals above come from the changes.
  EXPECT_TRUE(DecodeGetRes(good.data(), good.size(), &head, &body));
}

TEST(DatagramTest, EncodersRefuseOversizedAddressAndList) {
  QOSCSPkgHead head;
  head.Cmd = kQosCmdGetRes;
  QOSGetRes longAddress;
  // This address has kConndIpWidth characters before its terminating zero, so with the zero it is
  // one byte over the width.
  longAddress.ConndIPPortList.push_back({std::string(kConndIpWidth, '1'), 1});
  QOSGetRes longList;
  longList.ConndIPPortList.resize(kMaxConndList + 1, {"1.2.3.4", 1});
  Bytes out;
  EXPECT_FALSE(EncodeGetRes(head, longAddress, &out));
  EXPECT_FALSE(EncodeGetRes(head, longList, &out));
}

}  // namespace
}  // namespace kaz
