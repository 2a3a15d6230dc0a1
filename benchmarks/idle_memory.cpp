// The private memory of the idle service over many polling cycles: the real `kelvaro start`, in a
// process of its own, against loopback fakes of the alert service and both gateways that report
// no alert at all. The polling period of the settings (one second) is shortened a thousandfold by
// the clock the program is given, so that 10,000 cycles take seconds rather than hours.
//
// Prints, at checkpoints of the cycle count, the service's Rss and its anonymous and private
// memory from /proc/PID/smaps_rollup.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/time/clock.h"
#include "common/text_sink.h"
#include "main/app.h"
#include "main/command_tree.h"
#include "storage/storage.h"
#include "serving.h"

namespace {

using kelvaro::bench::Serving;
using kelvaro::test::CannedReply;
using kelvaro::test::RecordedRequest;

constexpr uint64_t kCycles = 10000;

// Every wait lasts a thousandth of what it is asked for.
class FastClock final : public kelvaro::IClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration / 1000); }
  void SleepUnless(std::chrono::nanoseconds duration, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, stop, duration / 1000, [] { return false; });
  }
};


// The fakes, in a child process; writes their three ports to `out` and serves until killed.
[[noreturn]] void serveFakes(int out, std::atomic<uint64_t>* polls) {
  Serving alerts([polls](const RecordedRequest& r) {
    if (r.target == "/api/v3/alerts/status") {
      polls->fetch_add(1);
      return kelvaro::bench::Json(R"({"lastActionIndex":1})");
    }
    return kelvaro::bench::Json("[]");
  });
  Serving turbo([](const RecordedRequest& r) {
    return kelvaro::bench::Json(r.method == "GET" ? R"({"response_code":0,"response_result":{"balance":1000}})"
                                  : R"({"response_code":0,"response_status":"OK"})");
  });
  Serving club([](const RecordedRequest&) {
    return kelvaro::bench::Json(R"({"success_request":{"info":{"money":"1000","currency":"UAH"}}})");
  });
  const int ports[3] = {alerts.Port(), turbo.Port(), club.Port()};
  if (::write(out, ports, sizeof ports) != sizeof ports) std::_Exit(1);
  ::close(out);
  for (;;) ::pause();
}

// The service, in a process of its own: what main does, with the fast clock and the sandbox's paths.
[[noreturn]] void runService(const std::filesystem::path& folder) {
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  static kelvaro::FdSink standardOutput(1);
  static kelvaro::FdSink standardError(2);
  static FastClock clock;
  static kelvaro::App app({standardOutput, standardError, std::cin, clock, {folder, folder / "kelvaro.log"}});
  std::exit(kelvaro::Run(app, {"kelvaro", "start"}));
}

// "Rss", "Anonymous", "Private_Clean", "Private_Dirty" of /proc/PID/smaps_rollup, in kB.
std::string memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* key : {"Rss:", "Anonymous:", "Private_Clean:", "Private_Dirty:"}) {
      if (line.starts_with(key)) {
        std::istringstream fields(line);
        std::string name, value;
        fields >> name >> value;
        out += "  " + name + " " + value + " kB";
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The service runs in a fresh image of this program, so that it shares no memory with the rest.
  if (argc == 3 && std::string(argv[1]) == "--service") runService(argv[2]);
  auto* polls = static_cast<std::atomic<uint64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (polls) std::atomic<uint64_t>(0);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  const pid_t fakes = ::fork();
  if (fakes == 0) {
    ::close(pipeFds[0]);
    serveFakes(pipeFds[1], polls);
  }
  ::close(pipeFds[1]);
  int ports[3];
  if (::read(pipeFds[0], ports, sizeof ports) != sizeof ports) return 1;

  char folderTemplate[] = "/tmp/kelvaro-idle-memory-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folderTemplate);
  const auto url = [](int port) { return "\"http://127.0.0.1:" + std::to_string(port) + "\""; };
  std::ofstream(folder / "settings.toml")
      << "PORT = 0\nALERT_POLLING_FREQUENCY_SECONDS = 1\nNOTIFICATION_METHODS = []\n"
      << "ALERT_API_BASE_URL = " << url(ports[0]) << "\nTURBOSMS_API_BASE_URL = " << url(ports[1])
      << "\nSMSCLUB_API_BASE_URL = " << url(ports[2]) << "\n"
      << "[[SMS_PROVIDER]]\nSMS_PROVIDER_NAME = \"turbosms\"\nSMS_PROVIDER_PRIORITY = 1\nSMS_API_KEY = \"t\"\n";
  const kelvaro::storage::Storage storage(folder);
  (void)storage.SaveSubscription(kelvaro::storage::Subscription{
      kelvaro::region::DtoRegion{"9", "Region", "State", std::vector<kelvaro::region::DtoRegion>{}},
      std::vector<std::string>{"0501234567"}, kelvaro::storage::SmsTemplate{"alarm", "T", "Alarm"},
      kelvaro::storage::SmsTemplate{"clear", "T", "Clear"}});

  const pid_t service = ::fork();
  if (service == 0) {
    ::execl("/proc/self/exe", argv[0], "--service", folder.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }

  int status = 0;
  const auto started = std::chrono::steady_clock::now();
  for (const uint64_t checkpoint : {10ull, 100ull, 1000ull, 2000ull, 4000ull, 6000ull, 8000ull, 10000ull}) {
    while (polls->load() < checkpoint) {
      if (::waitpid(service, &status, WNOHANG) == service) {
        std::cerr << "the service ended early\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "cycles " << polls->load() << " (" << seconds << " s):" << memoryOf(service) << std::endl;
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, &status, 0);
  ::kill(fakes, SIGKILL);
  ::waitpid(fakes, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
