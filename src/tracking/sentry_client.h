#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/process_log.h"
#include "common/task.h"
#include "restapi/utils.h"
#include "tracking/error_tracker.h"

namespace kelvaro::tracking {

// The parts of a DSN "scheme://publickey@host[:port][/path]/projectid".
struct Dsn {
  std::string scheme;     // "http" or "https"
  std::string publicKey;  // a credential: never logged
  std::string host;       // as written, with the brackets of an IPv6 address
  std::string port;       // empty for the scheme's default
  std::string path;       // what stands before the project id, "/" at least, ending in "/"
  std::string projectId;
  std::string text;       // the DSN as configured

  // "<scheme>://<host>[:port]<path>api/<projectid>/envelope/".
  std::string EnvelopeUrl() const;
};

// Splits a DSN. A malformed one is an error that says what is wrong without repeating the DSN (it
// holds the key).
[[nodiscard]] Result<Dsn> ParseDsn(std::string_view text);

// The time one delivery may take: short, so that a hanging collector holds up the end of the
// process for no longer than this.
inline constexpr std::chrono::milliseconds kDeliveryTimeout{5000};
// Reports waiting beyond this many are dropped, so that an unreachable collector cannot eat memory.
inline constexpr size_t kQueueLimit = 100;

// Reports exceptions to the error-tracking service named by a DSN: each one becomes an event posted
// as an envelope to the project's envelope endpoint with the X-Sentry-Auth header. Delivery runs on
// one worker task owned by the client; CaptureException only queues. A delivery that fails is
// written to the process log (without the key) and dropped, never retried. Thread-safe.
class SentryClient final : public IErrorTracker {
 public:
  // `programVersion` goes into the client name ("kelvaro/<version>"). `log`, and `observer` when
  // given (told how long each delivery took), must outlive the client. The worker task is started
  // through `tasks`. The error is the DSN's, or "cannot start a task: ..." when the system refuses the
  // task.
  [[nodiscard]] static Result<std::unique_ptr<SentryClient>> Create(std::string_view dsn, ProcessLog& log,
                                                                    std::string_view programVersion,
                                                                    ITaskStarter& tasks,
                                                                    std::chrono::milliseconds deliveryTimeout = kDeliveryTimeout,
                                                                    restapi::IRequestObserver* observer = nullptr);
  // Stops the worker and waits for the delivery in progress; reports still queued are dropped.
  ~SentryClient() override;
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  void CaptureException(std::string_view message) override;
  bool Flush(std::chrono::milliseconds limit) override;

 private:
  SentryClient(Dsn dsn, ProcessLog& log, std::string_view programVersion, std::chrono::milliseconds deliveryTimeout,
               restapi::IRequestObserver* observer);
  struct event {
    std::string id;    // 32 hex digits
    std::string json;  // the event document
  };

  void run(std::stop_token stop);
  void deliver(const event& e);

  const Dsn dsn_;
  ProcessLog& log_;
  const restapi::RestClient rest_;
  const std::string envelopeUrl_;
  const std::string auth_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::mt19937_64 random_;                // guarded by mutex_
  std::deque<event> queue_;               // guarded by mutex_: events waiting for the worker
  bool delivering_ = false;               // guarded by mutex_: the worker holds one event
  std::stop_source stop_;
  std::thread worker_;                    // started by Create once everything above exists
};

}  // namespace kelvaro::tracking
