#pragma once

#include <string>
#include <string_view>

#include "support/etcd_cluster.h"

namespace kelvaro::bench {

// The etcd member every benchmark of a program shares, started on first use; none, with `why`, when
// it cannot run here.
inline test::EtcdCluster* SharedEtcd(std::string& why) {
  if (!test::EtcdAvailable()) {
    why = "/usr/bin/etcd is missing (install etcd-server)";
    return nullptr;
  }
  static test::EtcdCluster etcd;
  static const Result<void> started = etcd.Start();
  if (!started) {
    why = started.error().Message();
    return nullptr;
  }
  return &etcd;
}

// A pair name no earlier run of the program used: `prefix` and a number.
inline std::string NewClusterName(std::string_view prefix) {
  static int runs = 0;
  return std::string(prefix) + std::to_string(++runs);
}

}  // namespace kelvaro::bench
