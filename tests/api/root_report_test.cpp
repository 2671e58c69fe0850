// A root sends its statistics line to the usage report when it shuts down.
#include <gtest/gtest.h>

#include <sstream>

#include "api/root_test_util.h"
#include "report/loopback_collector.h"
#include "report/report_config.h"
#include "report/usage_report.h"
#include "report/usage_report_testing.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

// Catches the usage report a root sends at shutdown, using a collector on the local machine, and
// checks the statistics in it. SetUp points the process-wide report at that collector, and
// TearDown goes back to an empty configuration so that later tests do not send there. The report
// leaves during Uninit or ReleaseKAZ, so Receive can only be called after one of them. It waits a
// limited time and returns the parsed numbers and strings.
class RootReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(collector_.ok());
    ReportConfig config;
    config.projectId = 7;
    // A host name is used as it is; a numeric address would first ask for the collector list.
    uint32_t address = 0;
    // If the name led to another address, the report would miss the collector and Receive would
    // run into its timeout, so the test is skipped.
    if (!platform::ResolveIpv4("localhost", &address) || address != platform::kLoopbackIpv4) {
      GTEST_SKIP() << "localhost is not 127.0.0.1 in the hosts file";
    }
    config.endpoint = CollectorEndpoint{"localhost", collector_.port()};
    report_testing::ReloadUsageReportWith(config, CollectorQueryPolicy{1, 100});
    ASSERT_TRUE(report_testing::HasChannel());
  }
  void TearDown() override {
    report_testing::ReloadUsageReportWith(ReportConfig(), CollectorQueryPolicy{1, 100});
  }
  testing::ReceivedReport Receive() {
    std::vector<uint8_t> d;
    testing::ReceivedReport r;
    // A failed receive does not stop the helper and leaves r empty, so callers must check the
    // sizes before indexing.
    EXPECT_TRUE(collector_.Receive(&d, 2000));
    EXPECT_TRUE(testing::ParseReport(d, &r));
    return r;
  }
  testing::LoopbackCollector collector_;
};

TEST_F(RootReportTest, ReleasingAnInitialisedRootSendsItsStatistics) {
  KAZ* root = CreateKAZ();
  ASSERT_TRUE(root->Init(52428800));
  ASSERT_TRUE(ReleaseKAZ(root));
  const testing::ReceivedReport r = Receive();
  // The first number is the project id set in SetUp, the second the kind of report.
  EXPECT_EQ(r.ints, (std::vector<int32_t>{7, kReportStatistics}));
  EXPECT_EQ(r.strs, (std::vector<std::string>{"0;0;0;0;52428800;0.000"}));
}

TEST_F(RootReportTest, StatisticsCountPackReadsAndCacheHits) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  KAZHelper root;
  ASSERT_TRUE(root.Init(1u << 20));
  PackCreateParams params{};
  params.unitSize = 512;
  const std::u16string pack = dir / u"s.kaz";
  const uint32_t id = root.CreateKAZFile(ToHost(pack), &params, KAZ_TEXT("\\s"));
  const auto data = Content(8192, 1);
  ASSERT_TRUE(root.CreateFile(id, KAZ_TEXT("f"), false, -1, 0));
  ASSERT_TRUE(root.FillFile(id, KAZ_TEXT("f"), data.data(), 8192));
  ASSERT_TRUE(root.Unmount(id));
  ASSERT_NE(root.Mount(ToHost(pack), KAZ_TEXT("\\s"), nullptr, 0, true), 0u);
  std::vector<uint8_t> buf(8192);
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t h = root.OpenFile(KAZ_TEXT("\\s\\f"));
    uint32_t read = 0;
    ASSERT_TRUE(root.ReadFile(h, buf.data(), 8192, &read));
    ASSERT_EQ(read, 8192u);
    root.CloseFile(h);
  }
  ASSERT_TRUE(root.Uninit());
  const testing::ReceivedReport r = Receive();
  ASSERT_EQ(r.strs.size(), 1u);
  // Two opens of a plain file of 8192 stored bytes, 8192 bytes read each; half the pages hit.
  std::vector<std::string> fields;
  std::stringstream line(r.strs[0]);
  for (std::string field; std::getline(line, field, ';');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 6u) << r.strs[0];
  EXPECT_EQ(fields[0], "2");
  EXPECT_EQ(fields[1], "8192");
  EXPECT_EQ(fields[2], "8192");
  EXPECT_EQ(fields[4], "1048576");
  EXPECT_EQ(fields[5], "0.500");
}

}  // namespace
}  // namespace kaz
