// CPU that one poll of the alert service costs the process, through the REST layer as the service
// uses it: over plain HTTP and over HTTPS, each request on a new connection.
//
// The servers run in a child process, so that the figures hold only the client's work. The HTTPS
// server's certificate comes from a certificate authority made up for the run; the client trusts a
// file holding the system's CA bundle (when there is one) followed by that authority, so that it
// does the same work as against the real service.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/process_log.h"
#include "serving.h"
#include "restapi/utils.h"

namespace kelvaro {
namespace {

using bench::Serving;
using test::CannedReply;
using test::RecordedRequest;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Setup {
  std::filesystem::path caFile;
  std::string httpUrl;
  std::string httpsUrl;
};

CannedReply statusReply(const RecordedRequest&) {
  return bench::Json("{\"lastActionIndex\":1234567}");
}

void poll(benchmark::State& state, const Setup& setup, const std::string& url) {
  std::ostringstream discarded;
  StreamSink sink(discarded);
  ProcessLog log(sink);
  const restapi::RestClient rest(log, restapi::kRequestTimeout, setup.caFile);
  auto request = restapi::NewRequest("GET", url + "/api/v3/alerts/status");
  if (!request) {
    state.SkipWithError(request.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    const auto body = rest.DoRequest(*request);
    if (!body) {
      state.SkipWithError(body.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(body->data());
  }
}

}  // namespace
}  // namespace kelvaro

int main(int argc, char** argv) {
  using namespace kelvaro;
  benchmark::Initialize(&argc, argv);

  // The authority and the trust file are made before the fork, so that both processes share them.
  const test::TestCertificateAuthority authority;
  const test::TlsIdentity identity = authority.Issue("IP:127.0.0.1,DNS:localhost");
  char folderTemplate[] = "/tmp/kelvaro-rest-benchmark-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) return 1;
  const std::filesystem::path folder = folderTemplate;
  Setup setup;
  setup.caFile = folder / "trusted.pem";
  bool withSystemBundle = false;
  {
    std::ofstream out(setup.caFile);
    if (std::ifstream system(kSystemBundle); system) {
      out << system.rdbuf() << '\n';
      withSystemBundle = true;
    }
    out << authority.CertificatePem();
  }
  std::cerr << "trusted authorities: " << (withSystemBundle ? std::string(kSystemBundle) + " and " : "")
            << "the run's test authority\n";

  int ports[2];
  int stop[2];
  if (::pipe(ports) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ports[0]);
    ::close(stop[1]);
    {
      const Serving http(statusReply);
      const Serving https(statusReply, identity);
      const int both[2] = {http.Port(), https.Port()};
      if (::write(ports[1], both, sizeof both) != sizeof both) ::_exit(1);
      char ignored;
      while (::read(stop[0], &ignored, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(stop[0]);
  int both[2] = {0, 0};
  if (::read(ports[0], both, sizeof both) != sizeof both) return 1;
  setup.httpUrl = "http://127.0.0.1:" + std::to_string(both[0]);
  setup.httpsUrl = "https://127.0.0.1:" + std::to_string(both[1]);

  benchmark::RegisterBenchmark("PollOverHttp", [&](benchmark::State& state) { poll(state, setup, setup.httpUrl); })
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("PollOverHttps", [&](benchmark::State& state) { poll(state, setup, setup.httpsUrl); })
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::close(stop[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
