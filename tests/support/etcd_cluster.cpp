/*
 * Runs real etcd processes for tests: picks loopback ports, forks one etcd per member, polls its
 * health over plain HTTP and ends it by signal. Start fills members_ and initialCluster_, then
 * launches the members and waits for them; Restart reuses an entry, and so its ports and data. A
 * member's pid is the state these steps share: -1 means there is no process to signal or reap.
 * User set-up and compaction go through member 0's control port, so they need a Start that
 * succeeded.
 */
#include "support/etcd_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "etcd/types.h"
#include "support/tcp_connection.h"

namespace kelvaro::test {
namespace {

constexpr std::chrono::milliseconds kServeLimit{15000};
constexpr int kStartAttempts = 3;

// A port that was free a moment ago: the kernel's pick for a socket bound to port 0.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// One HTTP/1.0 exchange with a member's gateway: the whole raw reply, or empty when it cannot connect.
std::string exchange(int port, const std::string& method, const std::string& path, const std::string& body) {
  // With HTTP/1.0 the server closes the connection after its reply and sends no chunks, so reading
  // to the end yields the plain reply.
  TcpConnection connection(port);
  if (!connection.Connected()) return "";
  connection.Send(method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return connection.ReadAll();
}

}  // namespace

bool EtcdAvailable() { return ::access(kEtcdBinary, X_OK) == 0; }

bool EtcdRequired() {
  const char* required = std::getenv("KELVARO_REQUIRE_ETCD");
  return required != nullptr && std::string(required) == "1";
}

EtcdCluster::EtcdCluster(EtcdClusterOptions options) : options_(options) {}

EtcdCluster::~EtcdCluster() {
  // This runs before folder_ is destroyed, so no member still writes into the folder when it is
  // removed.
  for (Member& member : members_) end(member, SIGKILL);
}

Result<void> EtcdCluster::Start() {
  std::string failure;
  // A port picked free may be taken by another process before etcd binds it: then all start anew.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    for (Member& member : members_) end(member, SIGKILL);
    members_.clear();
    initialCluster_.clear();
    for (int i = 0; i < options_.members; ++i) {
      // The attempt in the name, as in "member0-1", gives each retry its own data folder and log,
      // so etcd does not load the state of a failed attempt.
      Member member{"member" + std::to_string(i) + "-" + std::to_string(attempt), freePort(), freePort()};
      member.controlPort = options_.tls ? freePort() : member.clientPort;
      if (!initialCluster_.empty()) initialCluster_ += ",";
      initialCluster_ += member.name + "=" + url(member.peerPort);
      members_.push_back(member);
    }
    bool started = true;
    // initialCluster_ must be complete here, since every member is told of all its peers at
    // launch.
    for (Member& member : members_) {
      if (auto launched = launch(member); !launched) {
        failure = launched.error().Message();
        started = false;
        break;
      }
    }
    // Waiting starts only once all are launched: a member of three sees no leader until a second
    // one runs, so waiting right after each launch would time out at the first.
    for (size_t i = 0; started && i < members_.size(); ++i) {
      if (auto serving = waitServing(members_[i], kServeLimit); !serving) {
        failure = serving.error().Message();
        started = false;
      }
    }
    if (started) return {};
  }
  return Fail(failure);
}

std::vector<std::string> EtcdCluster::ClientUrls() const {
  std::vector<std::string> urls;
  for (const Member& member : members_) urls.push_back(clientUrl(member));
  return urls;
}

std::string EtcdCluster::ClientUrl(int member) const { return clientUrl(members_.at(static_cast<size_t>(member))); }

std::string EtcdCluster::clientUrl(const Member& member) const {
  return options_.tls ? "https://127.0.0.1:" + std::to_string(member.clientPort) : url(member.clientPort);
}

void EtcdCluster::Stop(int member) { end(members_.at(static_cast<size_t>(member)), SIGTERM); }

void EtcdCluster::Kill(int member) { end(members_.at(static_cast<size_t>(member)), SIGKILL); }

Result<void> EtcdCluster::Restart(int member) {
  Member& m = members_.at(static_cast<size_t>(member));
  // Does nothing after Stop or Kill; a running member gives up the ports and data folder that
  // launch takes again. In a cluster of three the wait below succeeds only if another member runs,
  // for it needs a leader.
  end(m, SIGKILL);
  if (auto launched = launch(m); !launched) return launched;
  return waitServing(m, kServeLimit);
}

Result<void> EtcdCluster::AddUser(const std::string& name, const std::string& password, const std::string& prefix,
                                  EtcdPermission permission) {
  static constexpr const char* kTypes[] = {"READ", "WRITE", "READWRITE"};
  // The role covers [prefix, end), so the prefix must not be empty. For "a/" the last byte 0x2f
  // becomes 0x30 and end is "a0", the first key past all that start with "a/".
  std::string end = prefix;
  ++end.back();  // the prefixes of the tests end in "/", never in 0xff
  // Role and user must exist before the grants that name them. Names and passwords go into the
  // JSON unescaped, so they must hold no quotes or backslashes.
  const std::string steps[][2] = {
      {"/v3/auth/role/add", R"({"name":")" + name + "\"}"},
      {"/v3/auth/user/add", R"({"name":")" + name + R"(","password":")" + password + "\"}"},
      {"/v3/auth/role/grant", R"({"name":")" + name + R"(","perm":{"key":")" + Base64Encode(prefix) +
                                  R"(","range_end":")" + Base64Encode(end) + R"(","permType":")" +
                                  kTypes[static_cast<int>(permission)] + "\"}}"},
      {"/v3/auth/user/grant", R"({"user":")" + name + R"(","role":")" + name + "\"}"},
  };
  for (const auto& [path, body] : steps) {
    const std::string reply = exchange(members_.at(0).controlPort, "POST", path, body);
    if (!reply.starts_with("HTTP/1.0 200")) return Fail(path + ": " + reply);
  }
  return {};
}

Result<void> EtcdCluster::EnableAuth(const std::string& password) {
  const int port = members_.at(0).controlPort;
  // etcd refuses to enable authentication without a root user that has the root role, so that step
  // comes last.
  const std::string steps[][2] = {
      {"/v3/auth/role/add", R"({"name":"root"})"},
      {"/v3/auth/user/add", R"({"name":"root","password":")" + password + "\"}"},
      {"/v3/auth/user/grant", R"({"user":"root","role":"root"})"},
      {"/v3/auth/enable", "{}"},
  };
  for (const auto& [path, body] : steps) {
    const std::string reply = exchange(port, "POST", path, body);
    // The root role may exist already.
    if (!reply.starts_with("HTTP/1.0 200") && reply.find("role name already exists") == std::string::npos) {
      return Fail(path + ": " + reply);
    }
  }
  return {};
}

Result<void> EtcdCluster::Compact(int64_t revision) {
  // The JSON form of an int64 is a string, hence the quotes. "physical" holds the reply back until
  // the old revisions are gone from the store.
  const std::string reply = exchange(members_.at(0).controlPort, "POST", "/v3/kv/compaction",
                                     R"({"revision":")" + std::to_string(revision) + R"(","physical":true})");
  if (!reply.starts_with("HTTP/1.0 200")) return Fail("compaction: " + reply);
  return {};
}

std::string EtcdCluster::LogTail(int member) const { return logTail(members_.at(static_cast<size_t>(member))); }

std::string EtcdCluster::logTail(const Member& member) const {
  std::ifstream in(folder_ / (member.name + ".log"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Cut by bytes, so the tail may begin inside a line; a log that cannot be opened gives an empty
  // text.
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

Result<void> EtcdCluster::launch(Member& member) {
  const std::string dataDir = (folder_ / member.name).string();
  const std::string logPath = (folder_ / (member.name + ".log")).string();
  std::string listen = clientUrl(member);
  if (member.controlPort != member.clientPort) listen += "," + url(member.controlPort);
  std::vector<std::string> args = {
      kEtcdBinary,
      "--name=" + member.name,
      "--data-dir=" + dataDir,
      "--listen-client-urls=" + listen,
      "--advertise-client-urls=" + clientUrl(member),
      "--listen-peer-urls=" + url(member.peerPort),
      "--initial-advertise-peer-urls=" + url(member.peerPort),
      "--initial-cluster=" + initialCluster_,
      "--initial-cluster-state=new",
      "--initial-cluster-token=kelvaro-test",
      "--heartbeat-interval=25",
      "--election-timeout=250",
      "--auth-token-ttl=" + std::to_string(options_.authTokenTtl.count()),
      "--quota-backend-bytes=" + std::to_string(options_.quotaBackendBytes),
      "--logger=zap",
      "--log-outputs=stderr",
  };
  if (options_.tls) {
    const std::pair<const char*, const std::string*> files[] = {
        {"ca.pem", &options_.tls->caPem}, {"server.pem", &options_.tls->certificatePem}, {"server.key", &options_.tls->keyPem}};
    for (const auto& [name, text] : files) {
      std::ofstream(folder_ / name, std::ios::trunc) << *text;
    }
    args.push_back("--trusted-ca-file=" + (folder_ / "ca.pem").string());
    args.push_back("--cert-file=" + (folder_ / "server.pem").string());
    args.push_back("--key-file=" + (folder_ / "server.key").string());
    if (options_.tls->clientCertificateAuth) args.push_back("--client-cert-auth");
  }
  // argv points into the strings of args, which must not change from here on. Both are built
  // before the fork because allocating memory is not async-signal-safe.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Taken before the fork: the death signal covers only a parent that ends after prctl, so a child
  // that finds another parent by then exits by itself. Linux ties the signal to the forking
  // thread, so the thread that calls Start or Restart must outlive the members.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls here. The member dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Appending keeps the output from before a Restart. The copies dup2 makes do not inherit
    // O_CLOEXEC, so they stay open across execv.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(kEtcdBinary, argv.data());
    ::_exit(127);
  }
  // Success means only that the fork worked: if execv fails, the child exits with 127 and
  // waitServing reports it as an early exit.
  member.pid = pid;
  return {};
}

Result<void> EtcdCluster::waitServing(Member& member, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The pid is tested first because waitpid(-1) would reap any child, another member included.
    // WNOHANG gives 0 while the member runs.
    if (member.pid < 0 || ::waitpid(member.pid, &status, WNOHANG) == member.pid) {
      member.pid = -1;
      return Fail(member.name + " exited before it served:\n" + logTail(member));
    }
    // The health check answers true once the member sees a leader.
    if (exchange(member.controlPort, "GET", "/health", "").find("\"health\":\"true\"") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(member.name + " did not serve within " + std::to_string(limit.count()) + " ms");
}

void EtcdCluster::end(Member& member, int signal) {
  // A pid of -1 must not reach kill, which would then signal every process the user may signal.
  if (member.pid < 0) return;
  ::kill(member.pid, signal);
  // The wait has no limit: only when the process is gone are its ports and data free for a
  // Restart.
  int status = 0;
  ::waitpid(member.pid, &status, 0);
  member.pid = -1;
}

}  // namespace kelvaro::test
