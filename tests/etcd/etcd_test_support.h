#pragma once

// What the etcd tests against a real cluster share: the cluster, a REST layer whose log must stay
// empty, and clients of it.

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_log.h"
#include "common/text_sink.h"
#include "etcd/client.h"
#include "restapi/utils.h"
#include "support/etcd_cluster.h"
#include "support/eventually.h"

namespace kelvaro::test {

// Counts the REST layer's exchanges with etcd.
struct ExchangeCounter final : restapi::IRequestObserver {
  void RequestFinished(Peer peer, std::chrono::nanoseconds) override {
    if (peer == Peer::kEtcd) ++etcd;
  }
  std::atomic<int> etcd{0};
};

class EtcdClusterTest : public ::testing::Test {
 protected:
  explicit EtcdClusterTest(EtcdClusterOptions options = {}) : cluster_(options) {}

  void SetUp() override {
    KELVARO_NEED_ETCD();
    const auto started = cluster_.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  // etcd calls write nothing to the process log, whatever their outcome.
  void TearDown() override { EXPECT_EQ("", log_.str()); }

  std::unique_ptr<etcd::Client> client(std::optional<etcd::Credentials> credentials = std::nullopt) {
    return std::make_unique<etcd::Client>(rest_, cluster_.ClientUrls(), std::move(credentials));
  }

  std::ostringstream log_;
  StreamSink sink_{log_};
  ProcessLog processLog_{sink_};
  ExchangeCounter exchanges_;
  restapi::RestClient rest_{processLog_, restapi::kRequestTimeout, {}, &exchanges_};
  EtcdCluster cluster_;
};

}  // namespace kelvaro::test
