// Name resolution without the network: dotted quads, the hosts file, and Windows' localhost.
#include <gtest/gtest.h>

#include "platform/socket.h"

namespace kaz::platform {
namespace {

TEST(ResolveIpv4, OnlyDottedQuadsAndListedNames) {
  struct Case {
    const char* host;
    bool resolves;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, kLoopbackIpv4},
      {"10.1.2.3", true, 0x0A010203u},
      // Forms the system resolver would take as numbers are refused.
      {"127.1", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"256.0.0.1", false, 0},
      {"", false, 0},
      {"no-such-name.invalid", false, 0},
#if defined(_WIN32)
      // Windows' hosts file leaves localhost to the resolver, which answers it locally.
      {"localhost", true, kLoopbackIpv4},
      {"LocalHost", true, kLoopbackIpv4},
      {"localhost.", false, 0},
#endif
  };
  for (const Case& c : cases) {
    uint32_t address = 0x12345678u;
    EXPECT_EQ(ResolveIpv4(c.host, &address), c.resolves) << c.host;
    if (c.resolves) {
      EXPECT_EQ(address, c.address) << c.host;
    }
  }
}

}  // namespace
}  // namespace kaz::platform
