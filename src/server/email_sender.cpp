#include "server/email_sender.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cctype>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kelvaro::server {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHtmlMarker = "<!DOCTYPE html>";
// What a well-behaved server sends in one reply is far below this; more is a broken server.
constexpr size_t kMaxReplyBytes = 64 * 1024;

std::string composeMessage(std::string_view subject, std::string_view body) {
  const std::string_view subtype = body.find(kHtmlMarker) != std::string_view::npos ? "html" : "plain";
  std::string text;
  text.reserve(body.size() + subject.size() + 96);
  text.append("Subject: ").append(subject).append("\n");
  text.append("MIME-version: 1.0;\n");
  text.append("Content-Type: text/").append(subtype).append("; charset=\"UTF-8\";\n");
  text.append("\n\n");
  text.append(body);
  return text;
}

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The PLAIN login goes unencrypted only to this machine.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool isIpAddress(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Server text as it may appear in an error: control characters (a terminal escape, a stray CR)
// become '?', so a reply cannot forge log lines or drive the operator's terminal.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// The DATA section: every line ends in CR LF (a lone LF or a lone CR becomes CR LF, so no bare CR
// can pass for the end of the data), a line that begins with "." gets a second one, and the text
// ends with a line end and the closing "." line.
std::string dataSection(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.append("\r\n");
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  if (!lineStart) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

// One reply of the server: its code and the text of each of its lines.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "550 5.1.1 no such user"; the lines of a multi-line reply are joined by spaces.
  std::string Text() const {
    std::string text = std::to_string(code);
    for (const std::string& line : lines) {
      if (!line.empty()) text.append(" ").append(printable(line));
    }
    return text;
  }
};

Error replyError(const Reply& reply) { return Error(reply.Text()); }

// The extensions that an EHLO reply advertises, by upper-case keyword, with their parameters.
std::map<std::string, std::string> extensionsOf(const Reply& reply) {
  std::map<std::string, std::string> extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const size_t space = line.find(' ');
    std::string keyword = line.substr(0, space);
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions[keyword] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return extensions;
}

// One connection to the SMTP server. Every wait (connecting, the TLS handshake, each write, each
// whole reply) is bounded by `timeout`; a wait that runs out closes the connection. Everything runs
// on the caller's thread: the operations are asynchronous only so that they can be bounded.
class smtpConnection {
 public:
  smtpConnection(std::string host, std::string port, std::chrono::milliseconds timeout,
                 std::filesystem::path extraCaFile)
      : host_(std::move(host)),
        port_(std::move(port)),
        timeout_(timeout),
        extraCaFile_(std::move(extraCaFile)),
        tlsContext_(asio::ssl::context::tls_client),
        stream_(io_, tlsContext_) {}

  ~smtpConnection() {
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  bool UnderTls() const { return tls_; }

  Result<void> Connect() {
    const std::string address = host_ + ":" + port_;
    const auto deadline = Clock::now() + timeout_;
    tcp::resolver resolver(io_);
    tcp::resolver::results_type endpoints;
    auto ec = run(
        [&](auto done) {
          resolver.async_resolve(host_, port_, [&, done](std::error_code e, tcp::resolver::results_type r) {
            endpoints = std::move(r);
            done(e);
          });
        },
        deadline, &resolver);
    if (!ec) return Fail("smtp: timed out connecting to " + address + " after " + durationText(timeout_));
    if (*ec) return Fail("smtp: cannot find " + host_ + ": " + ec->message());
    ec = run(
        [&](auto done) {
          asio::async_connect(stream_.next_layer(), endpoints,
                              [done](std::error_code e, const tcp::endpoint&) { done(e); });
        },
        deadline);
    if (!ec) return Fail("smtp: timed out connecting to " + address + " after " + durationText(timeout_));
    if (*ec) return Fail("smtp: cannot connect to " + address + ": " + ec->message());
    return {};
  }

  // Writes `line` and its CR LF; `what` names the command in errors (never the line itself, which
  // may hold the credentials).
  Result<void> Send(std::string_view line, std::string_view what) {
    std::string bytes(line);
    bytes.append("\r\n");
    return write(bytes, what);
  }

  // Writes `bytes` as they are.
  Result<void> Write(std::string_view bytes, std::string_view what) { return write(bytes, what); }

  // Reads one whole reply, multi-line ones included; `what` is what it answers ("the greeting").
  Result<Reply> ReadReply(std::string_view what) {
    const auto deadline = Clock::now() + timeout_;
    Reply reply;
    for (;;) {
      auto line = readLine(what, deadline);
      if (!line) return std::unexpected(line.error());
      const std::string& l = *line;
      const bool codeOk = l.size() >= 3 && l[0] >= '1' && l[0] <= '5' &&
                          std::isdigit(static_cast<unsigned char>(l[1])) &&
                          std::isdigit(static_cast<unsigned char>(l[2]));
      const bool last = l.size() == 3 || (l.size() > 3 && l[3] == ' ');
      if (!codeOk || (!last && l[3] != '-')) {
        return Fail("smtp: malformed line in " + std::string(what) + ": " + printable(l.substr(0, 80)));
      }
      const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      if (!reply.lines.empty() && code != reply.code) {
        return Fail("smtp: malformed line in " + std::string(what) + ": " + printable(l.substr(0, 80)));
      }
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : "");
      if (last) return reply;
    }
  }

  // Sends `line`, then reads its reply.
  Result<Reply> Command(std::string_view line, std::string_view what) {
    if (auto sent = Send(line, what); !sent) return std::unexpected(sent.error());
    return ReadReply("the reply to " + std::string(what));
  }

  // Runs TLS over the open connection, the server's certificate checked against the host name.
  Result<void> StartTls() {
    std::error_code ec;
    tlsContext_.set_default_verify_paths(ec);
    if (ec) return Fail("smtp: cannot load the system's trusted certificates: " + ec.message());
    if (!extraCaFile_.empty()) {
      tlsContext_.load_verify_file(extraCaFile_.string(), ec);
      if (ec) return Fail("smtp: cannot load the certificates of " + extraCaFile_.string() + ": " + ec.message());
    }
    SSL* ssl = stream_.native_handle();
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    // A name, not an address, goes into the server name indication.
    if (!isIpAddress(host_) && SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      return Fail("smtp: cannot set the TLS server name " + host_);
    }
    stream_.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return Fail("smtp: cannot set up TLS: " + ec.message());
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
        Clock::now() + timeout_);
    if (!result) return timedOut();
    if (*result) {
      if (!verifyFailure_.empty()) {
        return Fail("smtp: TLS with " + host_ + " failed: certificate verify failed: " + verifyFailure_);
      }
      return Fail("smtp: TLS with " + host_ + " failed: " + result->message());
    }
    tls_ = true;
    // Whatever came in plain text before the handshake cannot be trusted: drop it.
    input_.clear();
    return {};
  }

 private:
  // Starts one asynchronous operation through `start(done)` and runs it until `deadline`. Gives the
  // operation's outcome, or none when it ran out of time (the connection is then closed and the
  // aborted operation finished, so that nothing is left running).
  template <class Start>
  std::optional<std::error_code> run(Start start, Clock::time_point deadline, tcp::resolver* resolver = nullptr) {
    std::optional<std::error_code> outcome;
    start([&outcome](std::error_code ec) { outcome = ec; });
    io_.restart();
    io_.run_until(deadline);
    if (outcome) return outcome;
    std::error_code ignored;
    if (resolver != nullptr) resolver->cancel();
    stream_.lowest_layer().close(ignored);
    io_.restart();
    io_.run();
    return std::nullopt;
  }

  Result<void> write(std::string_view bytes, std::string_view what) {
    const auto outcome = run(
        [&](auto done) {
          auto handler = [done](std::error_code e, size_t) { done(e); };
          if (tls_) {
            asio::async_write(stream_, asio::buffer(bytes), handler);
          } else {
            asio::async_write(stream_.next_layer(), asio::buffer(bytes), handler);
          }
        },
        Clock::now() + timeout_);
    if (!outcome) return timedOut();
    if (*outcome) return Fail("smtp: sending " + std::string(what) + ": " + outcome->message());
    return {};
  }

  // One line of the server without its line end (LF or CR LF).
  Result<std::string> readLine(std::string_view what, Clock::time_point deadline) {
    size_t length = 0;
    const auto outcome = run(
        [&](auto done) {
          auto handler = [&length, done](std::error_code e, size_t n) {
            length = n;
            done(e);
          };
          auto buffer = asio::dynamic_buffer(input_, kMaxReplyBytes);
          if (tls_) {
            asio::async_read_until(stream_, buffer, '\n', handler);
          } else {
            asio::async_read_until(stream_.next_layer(), buffer, '\n', handler);
          }
        },
        deadline);
    if (!outcome) return timedOut();
    if (const std::error_code ec = *outcome) {
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        return Fail("smtp: the server closed the connection while we waited for " + std::string(what));
      }
      if (ec == asio::error::not_found) return Fail("smtp: overlong line in " + std::string(what));
      return Fail("smtp: reading " + std::string(what) + ": " + ec.message());
    }
    std::string line = input_.substr(0, length - 1);
    input_.erase(0, length);
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

  std::unexpected<Error> timedOut() const {
    return Fail("smtp: timed out waiting for the server after " + durationText(timeout_));
  }

  const std::string host_;
  const std::string port_;
  const std::chrono::milliseconds timeout_;
  const std::filesystem::path extraCaFile_;
  asio::io_context io_;
  asio::ssl::context tlsContext_;
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
  std::string verifyFailure_;  // why the server's certificate was refused, when it was
  std::string input_;          // received and not yet taken
};

struct mailJob {
  std::string host;
  std::string port;
  std::string userName;
  std::string password;
  const std::vector<std::string>& receivers;
  const std::string& message;
};

// Ends the session politely after a refusal; the outcome no longer matters.
void quitQuietly(smtpConnection& connection) { [[maybe_unused]] auto ignored = connection.Command("QUIT", "QUIT"); }

std::unexpected<Error> refuse(smtpConnection& connection, Error error) {
  quitQuietly(connection);
  return std::unexpected(std::move(error));
}

// The PLAIN login (an empty authorization identity), refused before anything is sent when the
// password would travel unencrypted to another machine.
Result<void> authenticate(smtpConnection& connection, const mailJob& job) {
  if (!connection.UnderTls() && !isLocalHost(job.host)) return refuse(connection, Error("unencrypted connection"));
  std::string credentials;
  credentials.append(1, '\0').append(job.userName).append(1, '\0').append(job.password);
  auto reply = connection.Command("AUTH PLAIN " + base64(credentials), "AUTH");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code == 235) return {};
  if (reply->code == 334) {
    // PLAIN has said all it has to say: cancel the exchange.
    if (auto cancelled = connection.Command("*", "AUTH"); !cancelled) return std::unexpected(cancelled.error());
    return refuse(connection, Error("smtp: unexpected server challenge"));
  }
  return refuse(connection, replyError(*reply));
}

Result<void> sendMail(smtpConnection& connection, const mailJob& job) {
  if (auto connected = connection.Connect(); !connected) return connected;
  auto greeting = connection.ReadReply("the greeting");
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return refuse(connection, replyError(*greeting));

  // EHLO, or HELO when the server does not take EHLO; only EHLO tells the extensions.
  std::optional<std::map<std::string, std::string>> extensions;
  auto hello = connection.Command("EHLO localhost", "EHLO");
  if (!hello) return std::unexpected(hello.error());
  if (hello->code == 250) {
    extensions = extensionsOf(*hello);
  } else {
    hello = connection.Command("HELO localhost", "HELO");
    if (!hello) return std::unexpected(hello.error());
    if (hello->code != 250) return refuse(connection, replyError(*hello));
  }

  if (extensions && extensions->contains("STARTTLS")) {
    auto ready = connection.Command("STARTTLS", "STARTTLS");
    if (!ready) return std::unexpected(ready.error());
    if (ready->code != 220) return refuse(connection, replyError(*ready));
    if (auto secured = connection.StartTls(); !secured) return secured;
    hello = connection.Command("EHLO localhost", "EHLO");
    if (!hello) return std::unexpected(hello.error());
    if (hello->code != 250) return refuse(connection, replyError(*hello));
    extensions = extensionsOf(*hello);
  }

  if (extensions) {
    if (!extensions->contains("AUTH")) return refuse(connection, Error("smtp: server doesn't support AUTH"));
    if (auto loggedIn = authenticate(connection, job); !loggedIn) return loggedIn;
  }

  std::string mailFrom = "MAIL FROM:<" + job.userName + ">";
  if (extensions && extensions->contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
  if (extensions && extensions->contains("SMTPUTF8")) mailFrom += " SMTPUTF8";
  auto accepted = connection.Command(mailFrom, "MAIL FROM");
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 250) return refuse(connection, replyError(*accepted));

  for (const std::string& receiver : job.receivers) {
    accepted = connection.Command("RCPT TO:<" + receiver + ">", "RCPT TO");
    if (!accepted) return std::unexpected(accepted.error());
    if (accepted->code != 250 && accepted->code != 251) return refuse(connection, replyError(*accepted));
  }

  accepted = connection.Command("DATA", "DATA");
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 354) return refuse(connection, replyError(*accepted));
  if (auto written = connection.Write(dataSection(job.message), "the message"); !written) return written;
  accepted = connection.ReadReply("the reply to the message");
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 250) return refuse(connection, replyError(*accepted));

  // The server has taken the message: a failing QUIT does not make it unsent.
  quitQuietly(connection);
  return {};
}

}  // namespace

EmailSender::EmailSender(const settings::Settings& settings) : EmailSender(settings, Options()) {}

EmailSender::EmailSender(const settings::Settings& settings, Options options)
    : settings_(settings), options_(std::move(options)) {}

Result<void> EmailSender::SendEmail(const std::vector<std::string>& receivers, std::string_view subject,
                                    std::string_view body) const {
  if (receivers.empty()) return Fail("no email receivers");
  const std::string message = composeMessage(subject, body);
  const std::string port = std::to_string(settings_.SmtpPort());
  if (settings_.SmtpHost().empty() || port.empty()) return Fail("invalid smtp. Check smtp port or host");

  const mailJob job{settings_.SmtpHost(), port, settings_.SmtpUserName(), settings_.SmtpPassword(), receivers, message};
  if (holdsLineBreak(job.userName)) return Fail("smtp: A line must not contain CR or LF");
  for (const std::string& receiver : receivers) {
    if (holdsLineBreak(receiver)) return Fail("smtp: A line must not contain CR or LF");
  }
  try {
    smtpConnection connection(job.host, job.port, options_.timeout, options_.extraCaFile);
    return sendMail(connection, job);
  } catch (const std::exception& e) {
    // Asio and OpenSSL set-up failures surface as exceptions; they hold no credentials.
    return Fail(std::string("smtp: ") + e.what());
  }
}

}  // namespace kelvaro::server
