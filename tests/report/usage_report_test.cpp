#include "report/usage_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/path.h"
#include "loopback_collector.h"
#include "platform/test_temp_dir.h"
#include "report/datagram.h"
#include "report/usage_report_testing.h"

namespace kaz {
namespace {

using testing::LoopbackCollector;
using testing::ParseReport;
using testing::ReceivedReport;
using Bytes = std::vector<uint8_t>;

// Each check for silence costs this long, and a datagram arriving later than this would go
// unnoticed.
constexpr uint32_t kQuietMs = 150;  // how long a test waits to be sure nothing arrives

class UsageReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(collector_.ok());
    uint32_t address;
    // The tests configure the collector by the name localhost, so they can run only where that
    // name leads to the address the collector is bound to.
    if (!platform::ResolveIpv4("localhost", &address) || address != platform::kLoopbackIpv4) {
      GTEST_SKIP() << "localhost is not 127.0.0.1 in the hosts file";
    }
  }
  // Back to the state of a process without configuration.
  void TearDown() override { report_testing::ReloadUsageReportWith(ReportConfig(), policy_); }

  // The file has to be written before the reload, which reads it. Calling this again in the same
  // test replaces the earlier configuration.
  void Configure(const std::string& ini) {
    testing::WriteTextFile(dir_.native(), "kaz_config.ini", ini);
    report_testing::ReloadUsageReport(dir_.path(), policy_);
  }
  std::string Section(int projectId, uint32_t port) {
    return "[QOS]\nPROJ_ID=" + std::to_string(projectId) + "\nHOST=localhost\nPORT=" + std::to_string(port) + "\n";
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a timeout
  // the parse fails too, and the caller goes on with a report that holds no real data.
  ReceivedReport ReceiveReport() {
    Bytes d;
    ReceivedReport r;
    EXPECT_TRUE(collector_.Receive(&d, 2000));
    EXPECT_TRUE(ParseReport(d, &r));
    return r;
  }
  bool NothingArrives() {
    Bytes d;
    return !collector_.Receive(&d, kQuietMs);
  }

  test::TempDir dir_;
  LoopbackCollector collector_;
  // The first value is the number of attempts: the silent and stale cases of the list tests count
  // exactly three requests.
  CollectorQueryPolicy policy_{3, 200};
};

TEST_F(UsageReportTest, WithoutProjectNumberNothingIsSent) {
  const std::string port = std::to_string(collector_.port());
  const struct {
    const char* name;
    std::string ini;  // empty: no file
  } cases[] = {
      {"no file", ""},
      {"other section", "[OTHER]\nPROJ_ID=7\nHOST=localhost\nPORT=" + port + "\n"},
      {"no key", "[QOS]\nHOST=localhost\nPORT=" + port + "\n"},
      {"zero", "[QOS]\nPROJ_ID=0\nHOST=localhost\nPORT=" + port + "\n"},
      {"no digits", "[QOS]\nPROJ_ID=abc\nHOST=localhost\nPORT=" + port + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the file of the previous round has to go first. Removing a
    // file that does not exist just returns false, which covers the first round.
    std::filesystem::remove(dir_.native() + "/kaz_config.ini");
    if (!c.ini.empty()) testing::WriteTextFile(dir_.native(), "kaz_config.ini", c.ini);
    report_testing::ReloadUsageReport(dir_.path(), policy_);
    EXPECT_EQ(0, report_testing::ProjectId());
    // The channel exists all the same; it is just never used.
    EXPECT_TRUE(report_testing::HasChannel());
    for (int32_t type = 0; type <= 4; ++type) EXPECT_FALSE(SendUsageReport(u"D:\\p.kaz", type));
    EXPECT_TRUE(NothingArrives());
  }
}

TEST_F(UsageReportTest, ConfigurationIsReadFromItsSection) {
  // Section and key names match in any case and blanks around '=' are ignored. "-12x" is read up
  // to the first non-digit, and a negative project number is as good as a positive one: the report
  // below is sent.
  Configure("; settings\n[qos]\nproj_id = -12x\nhost=localhost\nport=" + std::to_string(collector_.port()) + "\n");
  EXPECT_EQ(-12, report_testing::ProjectId());
  EXPECT_EQ("localhost", report_testing::CollectorAddress());
  EXPECT_EQ(collector_.port(), report_testing::CollectorPort());
  EXPECT_TRUE(SendUsageReport(nullptr, 1));
  EXPECT_EQ((std::vector<int32_t>{-12, 1}), ReceiveReport().ints);
}

// Missing keys take the defaults, unlike an empty HOST=, which leaves no channel (see the unusable
// collectors below). Nothing is sent here, since port 8000 does not belong to the test.
TEST_F(UsageReportTest, DefaultCollectorIsLocalhostPort8000) {
  Configure("[QOS]\nPROJ_ID=3\n");
  EXPECT_EQ("localhost", report_testing::CollectorAddress());
  EXPECT_EQ(8000u, report_testing::CollectorPort());
  EXPECT_TRUE(report_testing::HasChannel());
}

TEST_F(UsageReportTest, StatisticsReportIsTheReferenceDatagram) {
  Configure(Section(7, collector_.port()));
  ASSERT_TRUE(SendUsageReport(u"4;2500;1500;10;52428800;0.750", kReportStatistics));
  Bytes d;
  ASSERT_TRUE(collector_.Receive(&d, 2000));
  // The head takes 16 bytes. The body takes 4 for the business id, 2 * 5 for two empty strings
  // (length and terminator), 16 for the QoS values, 4 + 2 * 4 for the integers, 4 + 4 + 30 for the
  // text of 29 characters, and 4 for the flag: 84 in all.
  ASSERT_EQ(100u, d.size());
  // Big-endian: the magic, head length 0x10 = 16, body length 0x54 = 84, command 5 and protocol
  // version 11. The comparison stops after 12 bytes because the sequence number that follows
  // depends on what was sent before.
  const Bytes head{0x75, 0x72, 0x00, 0x10, 0x00, 0x54, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0B};
  EXPECT_EQ(head, Bytes(d.begin(), d.begin() + 12));
  ReceivedReport r;
  ASSERT_TRUE(ParseReport(d, &r));
  EXPECT_EQ(100, r.businessId);
  EXPECT_EQ((std::vector<std::string>{"", ""}), r.ids);
  EXPECT_EQ((std::vector<int32_t>{1, 5701, 0, 2}), r.qos);
  EXPECT_EQ((std::vector<int32_t>{7, 4}), r.ints);
  EXPECT_EQ((std::vector<std::string>{"4;2500;1500;10;52428800;0.750"}), r.strs);
  EXPECT_EQ(0, r.flag);
  EXPECT_TRUE(NothingArrives());  // exactly one datagram
}

TEST_F(UsageReportTest, EveryTypeCarriesItsTypeAndTextWithConsecutiveSequence) {
  Configure(Section(9, collector_.port()));
  const char16_t* path = u"D:\\games\\data\\base.kaz";
  uint32_t lastSeq = 0;
  for (int32_t type = kReportPackRepaired; type <= kReportStatistics; ++type) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(SendUsageReport(path, type));
    ReceivedReport r = ReceiveReport();
    EXPECT_EQ(kQosCmdReport, r.cmd);
    EXPECT_EQ((std::vector<int32_t>{9, type}), r.ints);
    EXPECT_EQ((std::vector<std::string>{"D:\\games\\data\\base.kaz"}), r.strs);
    // The first report has no predecessor to compare with. Its sequence number is not fixed, so
    // the test checks steps of one and no absolute values.
    if (type > 0) {
      EXPECT_EQ(lastSeq + 1, r.seq);
    }
    lastSeq = r.seq;
  }
}

TEST_F(UsageReportTest, MissingTextSendsNoString) {
  Configure(Section(5, collector_.port()));
  ASSERT_TRUE(SendUsageReport(nullptr, kReportPackUpgraded));
  ReceivedReport r = ReceiveReport();
  EXPECT_TRUE(r.strs.empty());
  // Without a string just the zero count remains: 4 + 10 + 16 + 12 + 4 + 4 = 50 bytes. An empty
  // text is different: it is sent as one string holding only its terminator.
  EXPECT_EQ(50u, r.bodyLen);
  ASSERT_TRUE(SendUsageReport(u"", kReportPackUpgraded));
  EXPECT_EQ((std::vector<std::string>{""}), ReceiveReport().strs);
}

TEST_F(UsageReportTest, LongPathIsShortenedToItsEnd) {
  Configure(Section(5, collector_.port()));
  std::u16string path = u"D:\\";
  // Forty parts of five characters make 200, well past the 127 bytes a text may have, so the path
  // must be cut whatever the code page.
  for (int i = 0; i < 40; ++i) path += u"dir" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"\\";
  // Two characters of three bytes each in UTF-8 (POSIX's default ANSI code page), or two of one
  // byte where the code page cannot hold them (1252, wine's usual one).
  std::u16string name = u"\u6e38\u620f.kaz";
  // An empty result means that the code page cannot express the name; the substitute still
  // contains characters outside ASCII.
  if (WideToAnsi(name).empty()) name = u"\u00e9t\u00e9.kaz";
  path += name;
  ASSERT_TRUE(SendUsageReport(path.c_str(), kReportPackRepairFailed));
  ReceivedReport r = ReceiveReport();
  ASSERT_EQ(1u, r.strs.size());
  const std::string& text = r.strs[0];
  EXPECT_LE(text.size(), 127u);
  // The lower bound leaves room for a cut that falls inside a three-byte character, where up to
  // two more bytes are dropped to keep characters whole.
  EXPECT_GE(text.size(), 125u);
  EXPECT_EQ("...", text.substr(0, 3));
  const std::string end = WideToAnsi(name);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end, text.substr(text.size() - end.size()));
}

TEST_F(UsageReportTest, UnusableCollectorMeansNoChannelAndNoReports) {
  const std::string port = std::to_string(collector_.port());
  const struct {
    const char* name;
    std::string ini;
  } cases[] = {
      {"name not in hosts file", "[QOS]\nPROJ_ID=7\nHOST=kaz-collector.invalid\nPORT=" + port + "\n"},
      {"bad dotted quad", "[QOS]\nPROJ_ID=7\nHOST=127.0.1\nPORT=" + port + "\n"},
      {"empty host", "[QOS]\nPROJ_ID=7\nHOST=\nPORT=" + port + "\n"},
      {"port zero", "[QOS]\nPROJ_ID=7\nHOST=localhost\nPORT=0\n"},
      {"port too large", "[QOS]\nPROJ_ID=7\nHOST=localhost\nPORT=65536\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.ini);
    // The project number is valid in each case, so the refusal below comes from the missing
    // channel and not from reporting being switched off.
    EXPECT_EQ(7, report_testing::ProjectId());
    EXPECT_FALSE(report_testing::HasChannel());
    EXPECT_FALSE(SendUsageReport(u"x", kReportStatistics));
    EXPECT_TRUE(NothingArrives());
  }
}

TEST_F(UsageReportTest, ReportsFromManyThreadsAllArriveWithDistinctSequence) {
  Configure(Section(2, collector_.port()));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda needs no capture: kEach is a compile-time constant and is used only by value.
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) SendUsageReport(u"0;0;0;0;52428800;0.000", kReportStatistics);
    });
  }
  // Receiving starts after the senders have finished, so the socket's buffer has to hold all 100
  // datagrams. Raising the counts much further could make the system drop some and fail the test.
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> seqs;
  for (int i = 0; i < kThreads * kEach; ++i) {
    ReceivedReport r = ReceiveReport();
    EXPECT_EQ((std::vector<int32_t>{2, 4}), r.ints);
    seqs.insert(r.seq);
  }
  ASSERT_EQ(size_t{kThreads * kEach}, seqs.size());
  // With 100 distinct numbers, a distance of 99 between lowest and highest means that none was
  // skipped.
  EXPECT_EQ(uint32_t{kThreads * kEach - 1}, *seqs.rbegin() - *seqs.begin());
}

// The collector-list exchange of a dotted-quad endpoint, answered by a thread of the test.
class CollectorListTest : public UsageReportTest {
 protected:
  // Serves up to `requests` collector-list requests on `list_`; `answer` builds the reply of the
  // n-th request (an empty reply: none is sent).
  template <typename Answer>
  void Serve(int requests, Answer answer) {
    // The thread appends to `requests_` without a lock, so the test may read or clear that vector
    // only after Finish() has joined it.
    server_ = std::thread([this, requests, answer] {
      for (int n = 0; n < requests; ++n) {
        Bytes d;
        uint16_t from = 0;
        // The timeout ends the thread when fewer requests come than expected; without it the join
        // in Finish() could block for good.
        if (!list_.Receive(&d, 3000, &from)) return;
        QOSCSPkgHead head;
        // A datagram that does not decode uses up one round but is neither recorded nor answered.
        if (!DecodeHead(d.data(), d.size(), &head)) continue;
        requests_.push_back(d);
        for (const Bytes& reply : answer(n, head.Seq)) list_.Reply(reply, from);
      }
    });
  }
  void Finish() {
    // The check allows repeated calls: ConfigureNumeric() joins first, and TearDown() then finds
    // nothing left to join.
    if (server_.joinable()) server_.join();
  }
  void TearDown() override {
    // Joined before anything else is torn down, because the thread uses members of the fixture and
    // destroying a std::thread that is still joinable ends the program.
    Finish();
    UsageReportTest::TearDown();
  }
  static Bytes Reply(uint32_t seq, const std::string& ip, uint32_t port, uint16_t cmd = kQosCmdGetRes) {
    QOSCSPkgHead head;
    head.Cmd = cmd;
    head.Seq = seq;
    QOSGetRes body;
    // The wanted endpoint comes first. The second entry makes it a real list, and the tests expect
    // that entry not to be chosen.
    body.ConndIPPortList = {{ip, port}, {"10.0.0.1", 1}};
    Bytes out;
    EncodeGetRes(head, body, &out);
    // Overwrites the command in the finished datagram. It sits big-endian in bytes 6 and 7 of the
    // head, so changing the low byte is enough for commands below 256.
    if (cmd != kQosCmdGetRes) out[7] = static_cast<uint8_t>(cmd);
    return out;
  }
  // Call Serve() first: the query runs inside Configure(), and with no server thread its requests
  // would go unanswered. Once this returns the thread is joined and `requests_` can be read.
  void ConfigureNumeric() {
    Configure("[QOS]\nPROJ_ID=11\nHOST=127.0.0.1\nPORT=" + std::to_string(list_.port()) + "\n");
    Finish();
  }

  // A separate socket from `collector_`, so list requests cannot be mistaken for reports.
  LoopbackCollector list_;
  std::thread server_;
  std::vector<Bytes> requests_;
};

TEST_F(CollectorListTest, ListedCollectorReceivesTheReports) {
  const uint16_t reportPort = collector_.port();
  Serve(1, [reportPort](int, uint32_t seq) { return std::vector<Bytes>{Reply(seq, "127.0.0.1", reportPort)}; });
  ConfigureNumeric();
  ASSERT_EQ(1u, requests_.size());
  QOSCSPkgHead head;
  ASSERT_TRUE(DecodeHead(requests_[0].data(), requests_[0].size(), &head));
  EXPECT_EQ(kQosCmdGetReq, head.Cmd);
  EXPECT_EQ(11u, head.ProtoVer);
  // The body follows the 16-byte head and opens with 100 as a big-endian integer, the same
  // business id that the reports carry.
  EXPECT_EQ((Bytes{0, 0, 0, 100, 0, 24, 0, 0}), Bytes(requests_[0].begin() + 16, requests_[0].end()));

  ASSERT_TRUE(report_testing::HasChannel());
  EXPECT_EQ("127.0.0.1", report_testing::CollectorAddress());
  EXPECT_EQ(reportPort, report_testing::CollectorPort());
  ASSERT_TRUE(SendUsageReport(u"a.kaz", kReportPackRepaired));
  ReceivedReport r = ReceiveReport();
  // List requests and reports draw on one sequence, so the first report continues from the
  // request.
  EXPECT_EQ(head.Seq + 1, r.seq);
  EXPECT_EQ((std::vector<int32_t>{11, 0}), r.ints);
}

TEST_F(CollectorListTest, UnfitAnswersAreSkippedWithinTheWait) {
  const uint16_t reportPort = collector_.port();
  Serve(1, [reportPort](int, uint32_t seq) {
    Bytes garbage{1, 2, 3};
    // In turn: too short to be a reply, a sequence number that was not asked for, the wrong
    // command, and at last a fitting answer. All four go out for a single request, so the client
    // has to keep listening after a bad datagram instead of giving up or asking again.
    return std::vector<Bytes>{garbage, Reply(seq + 1, "127.0.0.1", reportPort),
                              Reply(seq, "127.0.0.1", reportPort, kQosCmdReport),
                              Reply(seq, "127.0.0.1", reportPort)};
  });
  ConfigureNumeric();
  EXPECT_EQ(1u, requests_.size());
  EXPECT_TRUE(report_testing::HasChannel());
  EXPECT_EQ(reportPort, report_testing::CollectorPort());
}

TEST_F(CollectorListTest, LaterAttemptMayBeAnswered) {
  const uint16_t reportPort = collector_.port();
  Serve(2, [reportPort](int n, uint32_t seq) {
    // The first request stays unanswered, so the client has to time out and ask again. The second
    // request carries the next sequence number, and the reply must match that one.
    return n == 0 ? std::vector<Bytes>{} : std::vector<Bytes>{Reply(seq, "127.0.0.1", reportPort)};
  });
  ConfigureNumeric();
  ASSERT_EQ(2u, requests_.size());
  QOSCSPkgHead first, second;
  ASSERT_TRUE(DecodeHead(requests_[0].data(), requests_[0].size(), &first));
  ASSERT_TRUE(DecodeHead(requests_[1].data(), requests_[1].size(), &second));
  EXPECT_EQ(first.Seq + 1, second.Seq);
  EXPECT_TRUE(report_testing::HasChannel());
}

TEST_F(CollectorListTest, NoChannelWithoutAcceptableAnswer) {
  const uint16_t reportPort = collector_.port();
  const struct {
    const char* name;
    std::function<std::vector<Bytes>(int, uint32_t)> answer;
    // Also the number of rounds the server thread runs. Silence and stale answers use up all three
    // attempts, while a matching reply with an unacceptable address or port (70000 is above 65535)
    // ends the query after the first.
    size_t requests;
  } cases[] = {
      {"silent", [](int, uint32_t) { return std::vector<Bytes>{}; }, 3},
      {"another address", [=](int, uint32_t seq) { return std::vector<Bytes>{Reply(seq, "127.0.0.2", reportPort)}; }, 1},
      {"stale sequence", [=](int, uint32_t seq) { return std::vector<Bytes>{Reply(seq - 1, "127.0.0.1", reportPort)}; }, 3},
      {"unusable port", [=](int, uint32_t seq) { return std::vector<Bytes>{Reply(seq, "127.0.0.1", 70000)}; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No thread is running at this point, as the previous round's ConfigureNumeric() joined it, so
    // the vector can be cleared for a fresh count.
    requests_.clear();
    Serve(static_cast<int>(c.requests), c.answer);
    ConfigureNumeric();
    EXPECT_EQ(c.requests, requests_.size());
    EXPECT_FALSE(report_testing::HasChannel());
    EXPECT_FALSE(SendUsageReport(u"x", kReportStatistics));
    EXPECT_TRUE(NothingArrives());
  }
  // Nothing beyond the attempts counted above reached the list collector.
  Bytes extra;
  EXPECT_FALSE(list_.Receive(&extra, kQuietMs));
}

}  // namespace
}  // namespace kaz
