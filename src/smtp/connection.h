#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "smtp/reply.h"

namespace kelvaro::smtp {

// Which certificates a connection trusts for TLS.
struct TlsTrust {
  // A PEM file of certificates to trust besides the system's store; empty: the system's store alone.
  std::filesystem::path extraCaFile;
};

struct ConnectionOptions {
  // The bound on connecting (name lookup included), on the TLS handshake, on every write and on
  // every whole reply of the server.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  TlsTrust trust;
};

// One connection to an SMTP server: plain TCP, upgraded to TLS on request. Every wait is bounded by
// the timeout; a wait that runs out closes the connection. Everything runs on the caller's thread.
// One connection serves one task. The client of this package drives it: the constructor throws
// when Asio or OpenSSL cannot be set up, and SendMail turns that into an error.
class Connection {
 public:
  // Connects nothing yet: see Connect().
  Connection(std::string host, std::string port, ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks up `host` and connects to it on `port`. Fails like "smtp: cannot connect to
  // 127.0.0.1:0: Connection refused" or "smtp: timed out connecting to HOST:PORT after 30s".
  [[nodiscard]] Result<void> Connect();

  // True once StartTls() succeeded.
  bool UnderTls() const;

  // Writes `line` and its CR LF. `what` names the command in errors, never the line itself, which
  // may hold the credentials.
  [[nodiscard]] Result<void> Send(std::string_view line, std::string_view what);

  // Writes `bytes` as they are.
  [[nodiscard]] Result<void> Write(std::string_view bytes, std::string_view what);

  // Reads one whole reply, multi-line ones included; `what` is what it answers ("the greeting").
  // Fails on a line that is not a reply line, a line longer than 64 KiB with its line end, a closed
  // connection, or when the whole reply takes longer than the timeout.
  [[nodiscard]] Result<Reply> ReadReply(std::string_view what);

  // Sends `line`, then reads its reply ("the reply to " `what`).
  [[nodiscard]] Result<Reply> Command(std::string_view line, std::string_view what);

  // Runs TLS over the open connection, the server's certificate checked against the host name, the
  // trusted certificates those of the options. Text received before the handshake is dropped.
  [[nodiscard]] Result<void> StartTls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaro::smtp
