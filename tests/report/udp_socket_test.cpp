// The platform's UDP service as the usage report uses it.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_collector.h"
#include "platform/test_temp_dir.h"

namespace kaz::platform {
namespace {


TEST(UdpSocketTest, DottedQuadParsing) {
  const struct {
    const char* text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001}, {"0.0.0.0", true, 0},          {"255.255.255.255", true, 0xFFFFFFFF},
      {"10.20.30.40", true, 0x0A141E28}, {"256.0.0.1", false, 0},     {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},          {"1..3.4", false, 0},         {"1.2.3.4 ", false, 0},
      {"0001.2.3.4", false, 0},         {"", false, 0},               {"a.b.c.d", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as a value no case expects, so a parser that succeeds without storing an address is
    // noticed.
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(c.ok, ParseDottedIpv4(c.text, &address));
    if (c.ok) {
      EXPECT_EQ(c.address, address);
      // Formatting the parsed address must give back the same text.
      EXPECT_EQ(c.text, FormatIpv4(address));
    }
  }
}

TEST(UdpSocketTest, NamesResolveOnlyThroughTheHostsFile) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Each line sets a different trap: a comment, an IPv6 address, tabs with a trailing comment, a
  // broken address, a repeated name and an overlong line. The name on the line after the overlong
  // one must still be found, so reading has to pick up again at the next line.
  kaz::testing::WriteTextFile(dir.native(), "hosts",
            std::string("# comment 1.1.1.1 commented\n"
            "::1 localhost ip6-only\n"
            "\t10.0.0.5\tCollector.Example  other # trailing comment named\n"
            "not-an-address broken\n"
            "10.0.0.6 collector.example\n") +
                "10.9.9.9 " + std::string(2000, 'y') + " overlong\n" +
                "10.0.0.7 last");  // no final line feed
  // The test's own file is passed in, so the machine's real hosts file cannot influence the
  // results.
  const std::string hosts = dir.native() + "/hosts";
  const struct {
    const char* name;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"collector.example", true, 0x0A000005},  // first line wins, case ignored
      {"COLLECTOR.EXAMPLE", true, 0x0A000005},
      {"other", true, 0x0A000005},
      {"last", true, 0x0A000007},
      {"ip6-only", false, 0},
      {"commented", false, 0},
      {"named", false, 0},
      {"broken", false, 0},
      {"overlong", false, 0},
      {"10.0.0.9", true, 0x0A000009},  // numeric: no lookup at all
      {"10.0.9", false, 0},             // digits and dots, but no address: not looked up either
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t address = 0;
    EXPECT_EQ(c.ok, ResolveIpv4WithHostsFile(c.name, hosts, &address));
    if (c.ok) {
      EXPECT_EQ(c.address, address);
    }
  }
  uint32_t address;
  // A missing hosts file means that the name is not found.
  EXPECT_FALSE(ResolveIpv4WithHostsFile("collector.example", dir.native() + "/missing", &address));
}

TEST(UdpSocketTest, ConnectedSocketExchangesDatagramsOnLoopback) {
  UdpSocket server, client;
  uint16_t serverPort = 0, clientPort = 0;
  // Port 0 lets the system pick a free port; LocalPort then tells which one, so that the client
  // can connect to it.
  ASSERT_TRUE(server.Open() && server.Bind(kLoopbackIpv4, 0) && server.LocalPort(&serverPort));
  ASSERT_TRUE(client.Open() && client.Connect(kLoopbackIpv4, serverPort) && client.LocalPort(&clientPort));

  EXPECT_FALSE(server.WaitReadable(20));  // nothing yet: the wait times out
  std::vector<uint8_t> buf(64);
  // Receive has to return at once when nothing has arrived. If it blocked, the test would hang
  // here.
  EXPECT_EQ(-1, server.Receive(buf.data(), buf.size()));  // and nothing is waiting

  const std::string hello = "hello";
  ASSERT_EQ(SendResult::kSent, client.Send(hello.data(), hello.size()));
  ASSERT_TRUE(server.WaitReadable(2000));
  uint32_t from = 0;
  uint16_t fromPort = 0;
  ASSERT_EQ(5, server.Receive(buf.data(), buf.size(), &from, &fromPort));
  EXPECT_EQ(hello, std::string(buf.begin(), buf.begin() + 5));
  EXPECT_EQ(kLoopbackIpv4, from);
  // Connecting gave the client its own local port. The server sees it as the sender and uses it
  // for the reply below.
  EXPECT_EQ(clientPort, fromPort);

  // A reply to the client's port arrives; a longer datagram is cut to the buffer.
  const std::string reply(100, 'r');
  ASSERT_EQ(SendResult::kSent, server.SendTo(reply.data(), reply.size(), kLoopbackIpv4, clientPort));
  ASSERT_TRUE(client.WaitReadable(2000));
  // The 100-byte reply is read into 10 bytes. The result is the number stored, not the length that
  // was sent.
  EXPECT_EQ(10, client.Receive(buf.data(), 10));
}

TEST(UdpSocketTest, UnreachablePeerIsAReceiveFailureNotAHang) {
  uint16_t freePort = 0;
  {
    UdpSocket probe;
    // Binding finds a port that is free; leaving the block closes the socket again, so the port
    // has no listener.
    ASSERT_TRUE(probe.Open() && probe.Bind(kLoopbackIpv4, 0) && probe.LocalPort(&freePort));
  }  // closed: nobody listens there now
  UdpSocket client;
  ASSERT_TRUE(client.Open() && client.Connect(kLoopbackIpv4, freePort));
  // UDP does not wait for the peer, so sending to a port without a listener is not a failure in
  // itself.
  ASSERT_NE(SendResult::kFailed, client.Send("x", 1));
  // The system may report the unreachable port as an error that wakes the wait. If no such report
  // comes in time, the test accepts that too; if it does, there is no datagram and Receive must
  // give -1.
  if (client.WaitReadable(500)) {
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(-1, client.Receive(buf.data(), buf.size()));
  }
}

TEST(UdpSocketTest, ClosedSocketRefusesEverything) {
  UdpSocket s;
  uint16_t port;
  std::vector<uint8_t> buf(4);
  // The socket has not been opened yet, so each call below must report failure through its own
  // result: false, kFailed or -1.
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.Bind(kLoopbackIpv4, 0));
  EXPECT_FALSE(s.Connect(kLoopbackIpv4, 9));
  EXPECT_FALSE(s.LocalPort(&port));
  EXPECT_EQ(SendResult::kFailed, s.Send("x", 1));
  EXPECT_FALSE(s.WaitReadable(0));
  EXPECT_EQ(-1, s.Receive(buf.data(), buf.size()));
  // The refused calls must leave the object usable, so opening it now works.
  ASSERT_TRUE(s.Open());
  s.Close();
  // A second Close on a closed socket must do no harm.
  s.Close();
  EXPECT_FALSE(s.IsOpen());
}

}  // namespace
}  // namespace kaz::platform
