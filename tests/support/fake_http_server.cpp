#include "support/fake_http_server.h"

#include <strings.h>

#include <httplib.h>

namespace kelvaro::test {

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) values.push_back(value);
  }
  return values;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  // Catch-all routes: a pre-routing handler would run before the server has read the request's body.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.target, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they were not sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(key, value);
    }
    const CannedReply reply = answer(recorded);
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key, value);
    res.set_content(reply.body, reply.contentType);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::Reply(const std::string& method, const std::string& path, CannedReply reply) {
  ReplySequence(method, path, {std::move(reply)});
}

void FakeHttpServer::ReplySequence(const std::string& method, const std::string& path,
                                   std::vector<CannedReply> replies) {
  const std::scoped_lock lock(mutex_);
  routes_[{method, path}] = Route{std::move(replies), 0, nullptr};
}

void FakeHttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  const std::scoped_lock lock(mutex_);
  routes_[{method, path}] = Route{{}, 0, std::move(handler)};
}

CannedReply FakeHttpServer::answer(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
  CannedReply reply{404, "no canned reply for " + request.method + " " + request.path, "text/plain"};
  if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
    Route& route = it->second;
    if (route.handler) {
      Handler handler = route.handler;
      lock.unlock();
      reply = handler(request);
      lock.lock();
    } else if (!route.sequence.empty()) {
      reply = route.sequence[std::min(route.next, route.sequence.size() - 1)];
      ++route.next;
    }
  }
  if (reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
  return reply;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  const std::scoped_lock lock(mutex_);
  return requests_;
}

size_t FakeHttpServer::Count(const std::string& method, const std::string& path) const {
  const std::scoped_lock lock(mutex_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

bool FakeHttpServer::WaitForCount(const std::string& method, const std::string& path, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
             return r.method == method && r.path == path;
           })) >= n;
  });
}

}  // namespace kelvaro::test
