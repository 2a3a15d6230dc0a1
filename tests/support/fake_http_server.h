#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace kelvaro::test {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // decoded path without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Every value of header `name` (any letter case), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// What the fake answers.
struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the fake stops)
  std::vector<std::pair<std::string, std::string>> headers;
};

// An HTTP server on 127.0.0.1 (a port the kernel picks) that stands in for an outside service: it
// answers each method and path with canned replies and records every request. Thread-safe.
class FakeHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string BaseUrl() const;
  int Port() const { return port_; }

  // Answers `method` `path` with `reply` from now on.
  void Reply(const std::string& method, const std::string& path, CannedReply reply);
  // Answers with each reply in turn; the last one repeats.
  void ReplySequence(const std::string& method, const std::string& path, std::vector<CannedReply> replies);
  // Answers with whatever `handler` returns.
  void Handle(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  // How many requests came for `method` `path`.
  size_t Count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests for `method` `path` arrived; false after `limit`.
  bool WaitForCount(const std::string& method, const std::string& path, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Route {
    std::vector<CannedReply> sequence;
    size_t next = 0;
    Handler handler;
  };

  CannedReply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;                             // guarded by mutex_
  std::map<std::pair<std::string, std::string>, Route> routes_;  // guarded by mutex_
  std::vector<RecordedRequest> requests_;             // guarded by mutex_
};

}  // namespace kelvaro::test
