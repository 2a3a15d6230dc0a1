#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Tests talk only to loopback fakes: never through a proxy that the machine may have set.
  ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
  // A child program that exits before reading its input must not end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
