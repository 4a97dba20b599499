#include "server/router.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

TEST(Router, McpAllowedHostsForBindText) {
  struct Case {
    std::string bind;
    std::vector<std::string> hosts;
  } cases[] = {
      {"127.0.0.1", {}},
      {"localhost", {}},
      {"::1", {}},
      {"0.0.0.0", {"0.0.0.0", "localhost", "127.0.0.1", "::1"}},
      {"[::1]", {"[::1]", "localhost", "127.0.0.1", "::1"}},
      {"192.168.1.5", {"192.168.1.5", "localhost", "127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_allowed_hosts_for(c.bind), c.hosts) << c.bind;
}

}  // namespace
}  // namespace orvane::server
