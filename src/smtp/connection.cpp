/*
 * Carries SMTP traffic over one TCP connection, in plain text until StartTls() has succeeded and
 * through TLS afterwards. The public class is a thin front for Impl, which holds the socket, the
 * TLS state and the input buffer. Each network step hands one asynchronous Asio operation to
 * run(), which drives the event loop on the caller's thread until the operation ends or its
 * deadline passes. ReadReply() alternates between ParseReply() on the buffered text and
 * readMore(), and leaves bytes behind a reply for the next call. Connect() has to succeed before
 * anything is written, read or upgraded.
 */
#include "smtp/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

namespace kelvaro::smtp {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a well-behaved server sends in one line is far below this; more is a broken server.
constexpr size_t kMaxLineBytes = 64 * 1024;

bool isIpAddress(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds are shown as such: 30000 ms gives "30s", while 1500 ms stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// Members are built in the order of their declaration and destroyed in reverse, so io_ and
// tlsContext_ have to stand before stream_, which is made from both and must go first.
struct Connection::Impl {
  Impl(std::string host, std::string port, ConnectionOptions options)
      : host_(std::move(host)),
        port_(std::move(port)),
        options_(std::move(options)),
        tlsContext_(asio::ssl::context::tls_client),
        stream_(io_, tlsContext_) {}

  ~Impl() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  Result<void> Connect() {
    // An IPv6 address is written in brackets, so that its port stands apart.
    const std::string address = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
    // One deadline covers the lookup and the connecting: with a timeout of 30 s, a lookup that
    // took 10 s leaves 20 s for the rest.
    const auto deadline = Clock::now() + options_.timeout;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto ec = run(
        [&](auto done) {
          // `done` is copied because the handler runs after this lambda has returned; `endpoints`
          // can be a reference, since run() does not return before the handler has finished.
          resolver.async_resolve(host_, port_, [&, done](std::error_code e, tcp::resolver::results_type r) {
            endpoints = std::move(r);
            done(e);
          });
        },
        deadline, &resolver);
    // The outcome has two levels: an empty optional means that time ran out, a set one holds the
    // operation's error code, which tests false on success.
    if (!ec) return Fail("smtp: timed out connecting to " + address + " after " + durationText(options_.timeout));
    if (*ec) return Fail("smtp: cannot find " + host_ + ": " + ec->message());
    ec = run(
        [&](auto done) {
          asio::async_connect(stream_.next_layer(), endpoints,
                              [done](std::error_code e, const tcp::endpoint&) { done(e); });
        },
        deadline);
    if (!ec) return Fail("smtp: timed out connecting to " + address + " after " + durationText(options_.timeout));
    if (*ec) return Fail("smtp: cannot connect to " + address + ": " + ec->message());
    return {};
  }

  Result<void> Write(std::string_view bytes, std::string_view what) {
    const auto outcome = run(
        [&](auto done) {
          auto handler = [done](std::error_code e, size_t) { done(e); };
          if (tls_) {
            asio::async_write(stream_, asio::buffer(bytes), handler);
          } else {
            asio::async_write(stream_.next_layer(), asio::buffer(bytes), handler);
          }
        },
        Clock::now() + options_.timeout);
    if (!outcome) return timedOut();
    if (*outcome) return Fail("smtp: sending " + std::string(what) + ": " + outcome->message());
    return {};
  }

  Result<Reply> ReadReply(std::string_view what) {
    // Set once for the whole reply, so a server that trickles single bytes or lines cannot renew
    // the time.
    const auto deadline = Clock::now() + options_.timeout;
    for (;;) {
      const ReplyParse parse = ParseReply(input_);
      if (parse.status == ReplyStatus::kComplete) {
        input_.erase(0, parse.length);
        return parse.reply;
      }
      if (parse.status == ReplyStatus::kMalformed) {
        return Fail("smtp: malformed line in " + std::string(what) + ": " + parse.badLine);
      }
      // A line is read whole or not at all: at most kMaxLineBytes of it are held.
      const size_t unfinished = input_.size() - parse.length;
      if (unfinished >= kMaxLineBytes) return Fail("smtp: overlong line in " + std::string(what));
      // The limit keeps an unfinished line within the bound: with 65000 bytes of it held, at most
      // 536 more are read. The check above keeps the limit above zero, as an empty read could make
      // this loop spin.
      if (auto read = readMore(kMaxLineBytes - unfinished, what, deadline); !read) {
        return std::unexpected(read.error());
      }
    }
  }

  Result<void> StartTls() {
    std::error_code ec;
    tlsContext_.set_default_verify_paths(ec);
    if (ec) return Fail("smtp: cannot load the system's trusted certificates: " + ec.message());
    const std::filesystem::path& extraCaFile = options_.trust.extraCaFile;
    if (!extraCaFile.empty()) {
      tlsContext_.load_verify_file(extraCaFile.string(), ec);
      if (ec) return Fail("smtp: cannot load the certificates of " + extraCaFile.string() + ": " + ec.message());
    }
    // The SSL object took over the context's protocol and verify settings when the constructor
    // made stream_, so changes to those go to the object itself. The certificates loaded above
    // still count, because they sit in the context's store, which is consulted during
    // verification.
    SSL* ssl = stream_.native_handle();
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    // A name, not an address, goes into the server name indication.
    if (!isIpAddress(host_) && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      return Fail("smtp: cannot set the TLS server name " + host_);
    }
    stream_.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Fail("smtp: cannot set up TLS: " + ec.message());
    // OpenSSL calls this during the handshake for certificates of the chain, and a false result
    // ends the handshake. The captured references to members stay valid because Impl sits behind a
    // unique_ptr and is not moved.
    stream_.set_verify_callback(
        [&verifyFailure = verifyFailure_, &host = host_, check = asio::ssl::host_name_verification(host_)](
            bool preverified, asio::ssl::verify_context& context) mutable {
          if (!preverified) {
            if (verifyFailure.empty()) {
              verifyFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.native_handle()));
            }
            return false;
          }
          const bool matches = check(preverified, context);
          if (!matches && verifyFailure.empty()) verifyFailure = "the certificate is not valid for " + host;
          return matches;
        },
        ec);
    if (ec) return Fail("smtp: cannot set up TLS: " + ec.message());

    const auto result = run(
        [&](auto done) {
          stream_.async_handshake(asio::ssl::stream_base::client, [done](std::error_code e) { done(e); });
        },
        Clock::now() + options_.timeout);
    if (!result) return timedOut();
    if (*result) {
      // A refusal by the callback arrives here as a general handshake error, so the reason it
      // noted is shown instead.
      if (!verifyFailure_.empty()) {
        return Fail("smtp: TLS with " + host_ + " failed: certificate verify failed: " + verifyFailure_);
      }
      return Fail("smtp: TLS with " + host_ + " failed: " + result->message());
    }
    // From here on Write() and readMore() go through stream_ rather than the bare socket under it.
    tls_ = true;
    // Whatever came in plain text before the handshake cannot be trusted: drop it.
    input_.clear();
    return {};
  }

  // Starts one asynchronous operation through `start(done)` and runs it until `deadline`. Gives the
  // operation's outcome, or none when it ran out of time (the connection is then closed and the
  // aborted operation finished, so that nothing is left running). The operations are asynchronous
  // only so that they can be bounded.
  template <class Start>
  std::optional<std::error_code> run(Start start, Clock::time_point deadline, tcp::resolver* resolver = nullptr) {
    std::optional<std::error_code> outcome;
    start([&outcome](std::error_code ec) { outcome = ec; });
    // An io_context that ran out of work stays stopped until restart(); without this, the second
    // operation on a connection would be reported as timed out without having been run.
    io_.restart();
    io_.run_until(deadline);
    if (outcome) return outcome;
    std::error_code ignored;
    if (resolver != nullptr) resolver->cancel();
    stream_.lowest_layer().close(ignored);
    io_.restart();
    // The aborted handler still refers to `outcome` and to locals of the caller, such as `length`
    // in readMore(), so it has to run before they go out of scope. Whatever it reports now is
    // dropped: the result stays a timeout.
    io_.run();
    return std::nullopt;
  }

  // Appends what the server sent next, at most `limit` bytes, to input_.
  Result<void> readMore(size_t limit, std::string_view what, Clock::time_point deadline) {
    const auto buffer = asio::buffer(chunk_.data(), std::min(limit, chunk_.size()));
    size_t length = 0;
    const auto outcome = run(
        [&](auto done) {
          auto handler = [&length, done](std::error_code e, size_t n) {
            length = n;
            done(e);
          };
          if (tls_) {
            stream_.async_read_some(buffer, handler);
          } else {
            stream_.next_layer().async_read_some(buffer, handler);
          }
        },
        deadline);
    if (!outcome) return timedOut();
    if (const std::error_code ec = *outcome) {
      // The end of the connection shows in three forms: eof after an orderly close,
      // stream_truncated when TLS ends without its closing message, connection_reset when the peer
      // aborts.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        return Fail("smtp: the server closed the connection while we waited for " + std::string(what));
      }
      return Fail("smtp: reading " + std::string(what) + ": " + ec.message());
    }
    input_.append(chunk_.data(), length);
    return {};
  }

  std::unexpected<Error> timedOut() const {
    return Fail("smtp: timed out waiting for the server after " + durationText(options_.timeout));
  }

  const std::string host_;
  const std::string port_;
  const ConnectionOptions options_;
  asio::io_context io_;
  asio::ssl::context tlsContext_;
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
  std::string verifyFailure_;  // why the server's certificate was refused, when it was
  std::string input_;          // received and not yet taken
  std::array<char, 4096> chunk_{};
};

Connection::Connection(std::string host, std::string port, ConnectionOptions options)
    : impl_(std::make_unique<Impl>(std::move(host), std::move(port), std::move(options))) {}

Connection::~Connection() = default;

Result<void> Connection::Connect() { return impl_->Connect(); }

bool Connection::UnderTls() const { return impl_->tls_; }

Result<void> Connection::Send(std::string_view line, std::string_view what) {
  // Joined first so that the line and its end go out in one write operation. The local copy lives
  // long enough because Write() returns only when that operation is over.
  std::string bytes(line);
  bytes.append("\r\n");
  return impl_->Write(bytes, what);
}

Result<void> Connection::Write(std::string_view bytes, std::string_view what) { return impl_->Write(bytes, what); }

Result<Reply> Connection::ReadReply(std::string_view what) { return impl_->ReadReply(what); }

Result<Reply> Connection::Command(std::string_view line, std::string_view what) {
  if (auto sent = Send(line, what); !sent) return std::unexpected(sent.error());
  return ReadReply("the reply to " + std::string(what));
}

Result<void> Connection::StartTls() { return impl_->StartTls(); }

}  // namespace kelvaro::smtp
