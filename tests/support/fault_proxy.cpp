/*
 * Carries all connections on one thread, in a poll loop over a wake pipe, the listening socket and
 * both sides of each connection. A connection begins by collecting a request head, from which a
 * behaviour is chosen that turns it into a pipe, a sink or a reply; closed ones are removed at the
 * end of a round. Callers change the settings by leaving them under the mutex, writing a byte to
 * the pipe and sleeping until the loop has taken them. Connections and the settings in force
 * belong to the loop's thread and need no lock.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvaro::test {
namespace {

// A request head longer than this is decided on what came of it.
constexpr size_t kMaxHead = size_t{1} << 20;

// Port and address are put in network byte order. Port 0 leaves the choice to bind.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Writes all of `data` to the blocking socket `fd`; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The value of Content-Length in `head` (its lines after the first), 0 without one.
size_t contentLength(std::string_view head) {
  size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    // The last header line has no CRLF, because the caller cuts the head before the blank line;
    // min turns npos into the end of the head.
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // from_chars does not skip blanks, so they are removed above. "Content-Length: 12" gives 12;
      // a value that is no number, or too large, leaves n at 0.
      size_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      return n;
    }
    start = end;
  }
  return 0;
}

std::string replyHead(const FaultProxy::Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // Counts the padding too: a body of "{}" with 3145728 blanks announces 3145730 bytes.
  head += "Content-Length: " + std::to_string(reply.body.size() + reply.padding) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

// One client and, when piped, its upstream side. It owns both descriptors but has no destructor
// that closes them, so Close must run before it is erased.
struct FaultProxy::Connection {
  enum class State {
    kHead,   // reading the request, its behaviour not yet known or its body not yet whole
    kPipe,   // bytes pass both ways
    kSink,   // read, never answered
    kWrite,  // sending a reply, then closing
    kClosed,
  };

  int client = -1;
  int upstream = -1;
  State state = State::kHead;
  std::string in;                     // kHead: the request so far
  std::optional<Behaviour> decided;   // kHead: the behaviour once the head is whole
  size_t needed = 0;                  // kHead: the request's length once the head is whole
  size_t received = 0;                // kHead: bytes of the request read so far
  std::string out;                    // kWrite: what to send before the padding
  size_t sent = 0;                    // kWrite: bytes of `out` sent
  size_t padding = 0;                 // kWrite: blanks left to send after `out`

  void Close() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
    // With -1 a second Close does nothing. The list entry stays until the loop erases it, so
    // references held by the handlers remain valid.
    client = upstream = -1;
    state = State::kClosed;
  }
};

FaultProxy::FaultProxy(int targetPort) : targetPort_(targetPort) {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
  current_.behaviour = Pass{};
  asked_ = current_;
  listen();
  // Started last, as the thread uses the pipe, the settings and the socket made above without a
  // lock.
  task_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::scoped_lock guard(mutex_);
    quit_ = true;
  }
  const char byte = 1;
  if (::write(wakeFds_[1], &byte, 1) != 1) ADD_FAILURE() << "cannot wake the proxy";
  // The thread polls the descriptors closed below, so it must have ended first.
  task_.join();
  closeAll();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string FaultProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::Set(Behaviour behaviour) {
  Settings settings;
  {
    std::scoped_lock guard(mutex_);
    // Starts from the latest settings asked for, so the rules are kept. The lock is released
    // before apply, which takes the same mutex.
    settings = asked_;
  }
  settings.behaviour = std::move(behaviour);
  apply(std::move(settings));
}

void FaultProxy::AddRule(std::string firstLineContains, Behaviour behaviour) {
  Settings settings;
  {
    std::scoped_lock guard(mutex_);
    settings = asked_;
  }
  // Added at the end, so an earlier rule that also matches wins.
  settings.rules.push_back({std::move(firstLineContains), std::move(behaviour)});
  apply(std::move(settings));
}

void FaultProxy::ClearRules() {
  Settings settings;
  {
    std::scoped_lock guard(mutex_);
    settings = asked_;
  }
  settings.rules.clear();
  apply(std::move(settings));
}

int FaultProxy::Connections() const {
  std::scoped_lock guard(mutex_);
  return accepted_;
}

void FaultProxy::apply(Settings settings) {
  std::unique_lock guard(mutex_);
  asked_ = settings;
  pending_ = std::move(settings);
  // Written with the mutex held: the loop may wake at once, but it cannot look at the settings
  // until the wait below releases the lock.
  const char byte = 1;
  if (::write(wakeFds_[1], &byte, 1) != 1) ADD_FAILURE() << "cannot wake the proxy";
  // The loop clears pending_ before it changes the sockets but holds the mutex until it is done,
  // so the caller returns only once the change is in force.
  applied_.wait(guard, [this] { return !pending_.has_value(); });
}

void FaultProxy::listen() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the proxy bind its old port again after Refuse, while closed connections may still linger
  // in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port_);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "the fault proxy cannot listen on port " << port_;
  }
  // Listening again after Refuse, the proxy takes the port it had: port_ is written once, before
  // the task starts.
  if (port_ == 0) port_ = ntohs(address.sin_port);
}

void FaultProxy::closeAll() {
  for (Connection& connection : connections_) connection.Close();
  connections_.clear();
}

void FaultProxy::run() {
  for (;;) {
    // Rebuilt in every round: the wake pipe, the listening socket unless refusing, then two
    // entries per connection in list order. The walk below relies on that order, so the list must
    // not change in between.
    std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}};
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const size_t firstConnection = fds.size();
    // Each connection polls its client, and its upstream side (-1, ignored by poll, when none).
    for (const Connection& connection : connections_) {
      // POLLOUT is asked for only while replying. An idle socket is nearly always writable, and
      // poll would return at once, again and again.
      const short clientEvents = connection.state == Connection::State::kWrite ? POLLIN | POLLOUT : POLLIN;
      fds.push_back({connection.client, clientEvents, 0});
      fds.push_back({connection.upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;

    if (fds[0].revents != 0) {
      // Takes several wake bytes in one go; their number does not matter, as quit_ and pending_
      // tell what to do.
      char bytes[64];
      (void)::read(wakeFds_[0], bytes, sizeof bytes);
      std::scoped_lock guard(mutex_);
      if (quit_) return;
      if (pending_) {
        current_ = std::move(*pending_);
        pending_.reset();
        if (std::holds_alternative<Refuse>(current_.behaviour)) {
          // Closing the listening socket makes the kernel itself refuse new clients. Any other
          // behaviour opens it again below.
          closeAll();
          if (listenFd_ >= 0) ::close(listenFd_);
          listenFd_ = -1;
        } else if (listenFd_ < 0) {
          listen();
        }
        if (std::holds_alternative<Blackhole>(current_.behaviour)) {
          // Requests half read and replies under way become sinks too. Only the upstream side is
          // closed; the client sees nothing happen.
          for (Connection& connection : connections_) {
            if (connection.upstream >= 0) ::close(connection.upstream);
            connection.upstream = -1;
            connection.state = Connection::State::kSink;
          }
        }
        applied_.notify_all();
      }
      continue;  // the descriptors polled may be closed now
    }

    auto polled = fds.begin() + static_cast<std::ptrdiff_t>(firstConnection);
    for (Connection& connection : connections_) {
      const short clientEvents = polled->revents;
      const short upstreamEvents = (polled + 1)->revents;
      polled += 2;
      // Each handler may close the connection, so the state is tested again before the next one.
      // When the upstream has ended, for instance, readUpstream closes both sides and the client's
      // events are skipped.
      if (upstreamEvents != 0 && connection.state == Connection::State::kPipe) readUpstream(connection);
      if (clientEvents & POLLOUT && connection.state == Connection::State::kWrite) writeReply(connection);
      if (clientEvents & (POLLIN | POLLHUP | POLLERR) && connection.state != Connection::State::kClosed) {
        readClient(connection, current_);
      }
    }
    std::erase_if(connections_, [](const Connection& c) { return c.state == Connection::State::kClosed; });

    // Done after the walk, because a new connection has no entries in fds yet. firstConnection is
    // 2 only if the listening socket was polled.
    if (firstConnection == 2 && fds[1].revents != 0) accept();
  }
}

void FaultProxy::accept() {
  const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  {
    std::scoped_lock guard(mutex_);
    ++accepted_;
  }
  Connection& connection = connections_.emplace_back();
  connection.client = client;
  // Without rules, what to do needs no look at the request: TLS passes too.
  if (current_.rules.empty() && (std::holds_alternative<Pass>(current_.behaviour) ||
                                 std::holds_alternative<Blackhole>(current_.behaviour))) {
    start(connection, current_.behaviour);
  }
}

void FaultProxy::start(Connection& connection, const Behaviour& behaviour) {
  // Comes from a rule: as the proxy's own behaviour, Refuse leaves nothing listening and no
  // connection open.
  if (std::holds_alternative<Refuse>(behaviour)) {
    connection.Close();
  } else if (std::holds_alternative<Blackhole>(behaviour)) {
    connection.state = Connection::State::kSink;
  } else if (std::holds_alternative<Pass>(behaviour)) {
    connection.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort_);
    // What was read while deciding goes to the upstream first, ahead of later bytes. It is empty
    // for a connection piped from the start, and writeAll then succeeds without sending.
    if (::connect(connection.upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        !writeAll(connection.upstream, connection.in.data(), connection.in.size())) {
      connection.Close();
      return;
    }
    connection.state = Connection::State::kPipe;
  } else {
    if (const auto* garbage = std::get_if<Garbage>(&behaviour)) {
      connection.out = garbage->bytes;
    } else {
      const Reply& reply = std::get<Reply>(behaviour);
      connection.out = replyHead(reply) + reply.body;
      connection.padding = reply.padding;
    }
    // Sent as the client takes it, so that a huge reply never holds up the other connections.
    ::fcntl(connection.client, F_SETFL, ::fcntl(connection.client, F_GETFL) | O_NONBLOCK);
    connection.state = Connection::State::kWrite;
  }
  // Swapping with an empty string frees the memory, which clear need not do.
  std::string().swap(connection.in);
}

void FaultProxy::decide(Connection& connection, const Settings& settings) {
  const std::string_view request(connection.in);
  const size_t headEnd = request.find("\r\n\r\n");
  // Waits for more until the blank line is there or the size limit is reached.
  if (headEnd == std::string_view::npos && request.size() < kMaxHead) return;
  const std::string_view firstLine = request.substr(0, request.find("\r\n"));
  // The default, replaced by the first rule whose text is in the first line.
  connection.decided = settings.behaviour;
  for (const Rule& rule : settings.rules) {
    if (firstLine.find(rule.text) != std::string_view::npos) {
      connection.decided = rule.behaviour;
      break;
    }
  }
  // For "POST /a HTTP/1.1", "Content-Length: 5" and a blank line, headEnd is 35 and the request is
  // 35 + 4 + 5 = 44 bytes long.
  connection.needed = headEnd == std::string_view::npos ? request.size()
                                                        : headEnd + 4 + contentLength(request.substr(0, headEnd));
}

void FaultProxy::readClient(Connection& connection, const Settings& settings) {
  char buffer[16384];
  const ssize_t n = ::recv(connection.client, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // A socket made non-blocking for a reply may have nothing to read, which is no reason to
    // close. A result of 0 means that the client has finished sending.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    connection.Close();
    return;
  }
  const std::string_view data(buffer, static_cast<size_t>(n));
  switch (connection.state) {
    case Connection::State::kPipe:
      if (!writeAll(connection.upstream, data.data(), data.size())) connection.Close();
      return;
    case Connection::State::kSink:
    case Connection::State::kWrite:
    case Connection::State::kClosed:
      return;  // read and forgotten
    case Connection::State::kHead:
      break;
  }
  connection.received += data.size();
  // Only what a pass would forward is kept: a reply's request body is merely counted.
  if (!connection.decided || std::holds_alternative<Pass>(*connection.decided)) connection.in.append(data);
  if (!connection.decided) decide(connection, settings);
  if (!connection.decided) return;
  // A reply waits for the whole request, so that closing after it never throws away unread bytes.
  const bool answers = std::holds_alternative<Garbage>(*connection.decided) ||
                       std::holds_alternative<Reply>(*connection.decided);
  // With 44 bytes needed and 39 received, it returns here, and the next 5 bytes start the reply.
  // The other behaviours start as soon as the head is whole.
  if (answers && connection.received < connection.needed) return;
  const Behaviour behaviour = *connection.decided;
  start(connection, behaviour);
}

void FaultProxy::readUpstream(Connection& connection) {
  char buffer[16384];
  const ssize_t n = ::recv(connection.upstream, buffer, sizeof buffer, 0);
  // The end of the upstream's stream ends the client's side too; what came before has already been
  // written to it.
  if (n <= 0 || !writeAll(connection.client, buffer, static_cast<size_t>(n))) connection.Close();
}

void FaultProxy::writeReply(Connection& connection) {
  static const std::string kBlanks(size_t{64} << 10, ' ');
  // Sends until the socket takes no more, then returns to poll; sent and padding remember the
  // place. Padding of 100000 blanks goes out from pieces of at most 65536.
  for (;;) {
    std::string_view next = std::string_view(connection.out).substr(connection.sent);
    if (next.empty()) next = std::string_view(kBlanks).substr(0, std::min(connection.padding, kBlanks.size()));
    if (next.empty()) {
      connection.Close();
      return;
    }
    const ssize_t n = ::send(connection.client, next.data(), next.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      connection.Close();
      return;
    }
    // sent has not moved yet, so it still tells whether these bytes came from out or from the
    // padding.
    if (connection.sent < connection.out.size()) {
      connection.sent += static_cast<size_t>(n);
    } else {
      connection.padding -= static_cast<size_t>(n);
    }
  }
}

}  // namespace kelvaro::test
