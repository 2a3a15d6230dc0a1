#include "server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/local_time.h"
#include "server/http_endpoint.h"
#include "server/route_version.h"

namespace kelvaro::server {
namespace {

// How long requests in progress may go on once the service is stopping.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

std::string systemErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Owns the open log file; the process log writes to it through Sink().
class LogFile {
 public:
  explicit LogFile(int fd) : sink_(fd) {}
  ~LogFile() { ::close(sink_.Fd()); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  TextSink& Sink() { return sink_; }

 private:
  FdSink sink_;
};

// Opens the log file for appending and points the process log at it.
Result<std::unique_ptr<LogFile>> logToFile(const ServerDeps& deps) {
  const int fd = ::open(deps.logFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail("error opening file: open " + deps.logFile.string() + ": " + systemErrorText(errno));
  }
  auto file = std::make_unique<LogFile>(fd);
  deps.log.SetSink(file->Sink());
  return file;
}

// The serving task: opens the listener, serves, and says how serving ended.
void serve(HttpEndpoint& endpoint, int64_t port, cli_utils::Console& console) {
  Result<void> served;
  if (const auto bound = endpoint.Listen("::", port); !bound) {
    served = std::unexpected(bound.error());
  } else {
    served = endpoint.Serve();
  }
  if (served) {
    console.PrintError(Error("server closed under request"));
  } else {
    console.PrintError(Error("server closed unexpectedly: \n" + served.error().Message()));
  }
}

}  // namespace

Result<void> Start(const ServerDeps& deps, JobAlertObserver& observer, JobHealthChecker& healthChecker) {
  auto logFile = logToFile(deps);
  if (!logFile) return std::unexpected(logFile.error());

  // The exit step, however Start ends: stop the context, then close the log file (the process log
  // goes back to standard error, so that no line is written to a closed or reused descriptor).
  struct ExitStep {
    const ServerDeps& deps;
    std::unique_ptr<LogFile> file;
    ~ExitStep() {
      deps.shutdown.StopNotify();
      deps.log.SetSink(deps.standardError);
      file.reset();
    }
  } exitStep{deps, std::move(*logFile)};

  // Shared with the serving task, which may outlive Start when requests do not end in time.
  auto endpoint = std::make_shared<HttpEndpoint>(EndpointDeps{deps.console, deps.log, deps.standardOutput, deps.tracker});
  endpoint->Get("/version", VersionRoute);

  deps.console.Print("Server started at: " + EventTimestamp(deps.clock.Now()) +
                     " port: " + std::to_string(deps.settings.Port()));
  observer.RunNewAlertObserverJob(deps.shutdown);
  healthChecker.RunNewHealthCheckJob(deps.shutdown);
  std::thread serving([endpoint, port = deps.settings.Port(), &console = deps.console] {
    serve(*endpoint, port, console);
  });

  deps.shutdown.Wait();
  deps.console.Print("server shutting down gracefully...");
  if (endpoint->Close(kShutdownGrace)) {
    serving.join();
  } else {
    // Requests still run: they end with the process, and the task keeps the endpoint alive.
    serving.detach();
  }
  return {};
}

}  // namespace kelvaro::server
