/*
 * Checks how a listen address and a port become the URL at which a local client can reach the
 * service.
 */
#include <gtest/gtest.h>

#include "cli/cmd_status.h"

namespace kelvaro::cli {
namespace {

TEST(ServiceBaseUrl, AsksTheListenAddressOrTheLoopbackForEveryInterface) {
  // Empty and wildcard addresses become 127.0.0.1. IPv6 literals get brackets, and the % before a
  // zone is written %25.
  const struct {
    std::string listenAddress;
    std::string url;
  } cases[] = {
      {"", "http://127.0.0.1:8080"},
      {"::", "http://127.0.0.1:8080"},
      {"0.0.0.0", "http://127.0.0.1:8080"},
      {"127.0.0.2", "http://127.0.0.2:8080"},
      {"::1", "http://[::1]:8080"},
      {"fe80::1%eth0", "http://[fe80::1%25eth0]:8080"},
      {"localhost", "http://localhost:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, ServiceBaseUrl(c.listenAddress, 8080)) << c.listenAddress;
}

}  // namespace
}  // namespace kelvaro::cli
