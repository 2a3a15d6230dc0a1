#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/temp_dir.h"

namespace kelvaro::test {

// Debian's etcd server, which the etcd tests run.
inline constexpr const char* kEtcdBinary = "/usr/bin/etcd";

// Whether the etcd tests can run here. Without the binary they are skipped, unless the environment
// has KELVARO_REQUIRE_ETCD=1 (CI), where a missing etcd fails them.
bool EtcdAvailable();
bool EtcdRequired();

// The first lines of a test that needs etcd: skips it (or fails it, when etcd is required) without
// the binary.
#define KELVARO_NEED_ETCD()                                                                     \
  do {                                                                                          \
    if (!::kelvaro::test::EtcdAvailable()) {                                                    \
      if (::kelvaro::test::EtcdRequired()) FAIL() << ::kelvaro::test::kEtcdBinary << " is missing"; \
      GTEST_SKIP() << ::kelvaro::test::kEtcdBinary << " is missing (install etcd-server)";       \
    }                                                                                           \
  } while (false)

// The members' TLS on their client URLs, as PEM text.
struct EtcdTlsOptions {
  std::string caPem;  // the authority whose client certificates the members take
  std::string certificatePem;
  std::string keyPem;
  bool clientCertificateAuth = true;  // etcd's --client-cert-auth: no client without a certificate
};

struct EtcdClusterOptions {
  int members = 1;
  // How long an authentication token lives without use (etcd's --auth-token-ttl).
  std::chrono::seconds authTokenTtl{300};
  // With it, the client URLs are https; none: http.
  std::optional<EtcdTlsOptions> tls;
  // The store's size past which etcd takes no writes (--quota-backend-bytes); 0: etcd's own.
  int64_t quotaBackendBytes = 0;
};

// What a role may do with the keys under its prefix.
enum class EtcdPermission { kRead, kWrite, kReadWrite };

// A real etcd cluster of 1 or 3 members on free loopback ports, each with its data in a temporary
// folder, with short raft timings (25 ms heartbeat, 250 ms elections: etcd's least lease is 1 s).
// Every member process is killed and every folder removed when the object goes, and the members die
// with the test process if it ends first. A member's output goes to member<i>.log in its folder.
class EtcdCluster {
 public:
  explicit EtcdCluster(EtcdClusterOptions options = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member and waits until each serves; the error tells why not (with the end of the
  // members' output).
  [[nodiscard]] Result<void> Start();

  // "http://127.0.0.1:PORT" (https with TLS) of each member, in member order.
  std::vector<std::string> ClientUrls() const;
  std::string ClientUrl(int member) const;

  // Ends member `member` with SIGTERM or SIGKILL and waits for it.
  void Stop(int member);
  void Kill(int member);
  // Starts a stopped member again on its data and waits until it serves.
  [[nodiscard]] Result<void> Restart(int member);

  // Turns etcd's authentication on with the user "root" (role root) and `password`.
  [[nodiscard]] Result<void> EnableAuth(const std::string& password);
  // Adds user `name` with `password` and a role of the same name that may do `permission` on every
  // key under `prefix`. Before EnableAuth.
  [[nodiscard]] Result<void> AddUser(const std::string& name, const std::string& password, const std::string& prefix,
                                     EtcdPermission permission);

  // Compacts the store's history up to `revision`, through member 0.
  [[nodiscard]] Result<void> Compact(int64_t revision);

  // The last lines of a member's output, for a failure message.
  std::string LogTail(int member) const;

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    // Plain HTTP on loopback, where the cluster itself asks the member (its health, the set-up of
    // authentication) whatever TLS the client URL has; the client port without TLS.
    int controlPort = 0;
    pid_t pid = -1;
  };

  [[nodiscard]] Result<void> launch(Member& member);
  // Waits until `member` sees a leader; fails when it exits first or the limit passes.
  [[nodiscard]] Result<void> waitServing(Member& member, std::chrono::milliseconds limit);
  std::string logTail(const Member& member) const;
  std::string clientUrl(const Member& member) const;
  void end(Member& member, int signal);

  const EtcdClusterOptions options_;
  TempDir folder_;
  std::vector<Member> members_;
  std::string initialCluster_;
};

}  // namespace kelvaro::test
