#include "smtp/client.h"

#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "common/wire/base64.h"
#include "smtp/message.h"

namespace kelvaro::smtp {
namespace {

// The extensions that an EHLO reply advertises, by upper-case keyword, with their parameters.
using Extensions = std::map<std::string, std::string>;

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The PLAIN login goes unencrypted only to this machine.
bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The name that the server is known by: the host as written, less the brackets of an IPv6 address
// ("[::1]" is "::1"). The connection goes there and the local-host rules test it, while the PLAIN
// login stays bound to the host as written.
std::string serverName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

Error replyError(const Reply& reply) { return Error(reply.Text()); }

Extensions extensionsOf(const Reply& reply) {
  Extensions extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const size_t space = line.find(' ');
    std::string keyword = line.substr(0, space);
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions[keyword] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return extensions;
}

// QUIT: ends the session politely; its outcome no longer matters.
void quit(Connection& connection) { [[maybe_unused]] auto ignored = connection.Command("QUIT", "QUIT"); }

// Ends the session after a refusal, with `error` as the outcome.
std::unexpected<Error> refuse(Connection& connection, Error error) {
  quit(connection);
  return std::unexpected(std::move(error));
}

// Sends `line` and accepts the reply `expected`; any other reply ends the session.
Result<void> step(Connection& connection, std::string_view line, std::string_view what, int expected) {
  const auto reply = connection.Command(line, what);
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != expected) return refuse(connection, replyError(*reply));
  return {};
}

Result<void> greeting(Connection& connection) {
  const auto reply = connection.ReadReply("the greeting");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 220) return refuse(connection, replyError(*reply));
  return {};
}

// EHLO, or HELO when the server does not take EHLO. Only EHLO tells the extensions: none after HELO.
Result<std::optional<Extensions>> hello(Connection& connection) {
  const auto ehlo = connection.Command("EHLO localhost", "EHLO");
  if (!ehlo) return std::unexpected(ehlo.error());
  if (ehlo->code == 250) return extensionsOf(*ehlo);
  if (auto helo = step(connection, "HELO localhost", "HELO", 250); !helo) return std::unexpected(helo.error());
  return std::optional<Extensions>();
}

// STARTTLS, the handshake, and EHLO again: gives the extensions that the server tells under TLS.
Result<Extensions> startTls(Connection& connection) {
  if (auto ready = step(connection, "STARTTLS", "STARTTLS", 220); !ready) return std::unexpected(ready.error());
  if (auto secured = connection.StartTls(); !secured) return std::unexpected(secured.error());
  const auto ehlo = connection.Command("EHLO localhost", "EHLO");
  if (!ehlo) return std::unexpected(ehlo.error());
  if (ehlo->code != 250) return refuse(connection, replyError(*ehlo));
  return extensionsOf(*ehlo);
}

// AUTH PLAIN with an empty authorization identity, refused before anything is sent when the
// password would travel unencrypted to another machine, or when the server is known by another name
// than the host the login is bound to (so a bracketed "[::1]" gets no login).
Result<void> authenticate(Connection& connection, const Mail& mail) {
  const std::string server = serverName(mail.host);
  if (!connection.UnderTls() && !isLocalHost(server)) return refuse(connection, Error("unencrypted connection"));
  if (server != mail.host) return refuse(connection, Error("wrong host name"));
  std::string credentials;
  credentials.append(1, '\0').append(mail.userName).append(1, '\0').append(mail.password);
  const auto reply = connection.Command("AUTH PLAIN " + Base64Encode(credentials), "AUTH");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code == 235) return {};
  if (reply->code == 334) {
    // PLAIN has said all it has to say: cancel the exchange.
    if (auto cancelled = connection.Command("*", "AUTH"); !cancelled) return std::unexpected(cancelled.error());
    return refuse(connection, Error("smtp: unexpected server challenge"));
  }
  return refuse(connection, replyError(*reply));
}

Result<void> mailFrom(Connection& connection, const Mail& mail, const std::optional<Extensions>& extensions) {
  std::string line = "MAIL FROM:<" + mail.userName + ">";
  if (extensions && extensions->contains("8BITMIME")) line += " BODY=8BITMIME";
  if (extensions && extensions->contains("SMTPUTF8")) line += " SMTPUTF8";
  return step(connection, line, "MAIL FROM", 250);
}

// 251: the server forwards to another address, which is as good.
Result<void> rcptTo(Connection& connection, const std::string& receiver) {
  const auto reply = connection.Command("RCPT TO:<" + receiver + ">", "RCPT TO");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 250 && reply->code != 251) return refuse(connection, replyError(*reply));
  return {};
}

Result<void> data(Connection& connection, std::string_view message) {
  if (auto ready = step(connection, "DATA", "DATA", 354); !ready) return ready;
  if (auto written = connection.Write(DataSection(message), "the message"); !written) return written;
  const auto reply = connection.ReadReply("the reply to the message");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 250) return refuse(connection, replyError(*reply));
  return {};
}

// The session up to and with the login: connecting, the greeting, EHLO (or HELO), STARTTLS when
// the server offers it and the PLAIN login after EHLO. Gives the extensions that the server told
// last, none after HELO.
Result<std::optional<Extensions>> login(Connection& connection, const Mail& mail) {
  if (auto connected = connection.Connect(); !connected) return std::unexpected(connected.error());
  if (auto greeted = greeting(connection); !greeted) return std::unexpected(greeted.error());
  auto extensions = hello(connection);
  if (!extensions) return std::unexpected(extensions.error());
  if (*extensions && (*extensions)->contains("STARTTLS")) {
    auto secured = startTls(connection);
    if (!secured) return std::unexpected(secured.error());
    *extensions = std::move(*secured);
  }
  // A server that refuses EHLO can offer neither STARTTLS nor AUTH: the mail would cross the network
  // in clear text, unauthenticated, and most likely be dropped on the way. Only this machine gets it.
  if (!*extensions && !isLocalHost(serverName(mail.host))) {
    return refuse(connection, Error("smtp: server refused EHLO, so no TLS and no login are possible"));
  }
  // Only after EHLO: a server greeted with HELO gets no login.
  if (*extensions) {
    if (!(*extensions)->contains("AUTH")) return refuse(connection, Error("smtp: server doesn't support AUTH"));
    if (auto loggedIn = authenticate(connection, mail); !loggedIn) return std::unexpected(loggedIn.error());
  }
  return extensions;
}

Result<void> sendSession(Connection& connection, const Mail& mail) {
  const auto extensions = login(connection, mail);
  if (!extensions) return std::unexpected(extensions.error());
  if (auto accepted = mailFrom(connection, mail, *extensions); !accepted) return accepted;
  for (const std::string& receiver : mail.receivers) {
    if (auto accepted = rcptTo(connection, receiver); !accepted) return accepted;
  }
  if (auto sent = data(connection, mail.message); !sent) return sent;
  // The server has taken the message: a failing QUIT does not make it unsent.
  quit(connection);
  return {};
}

Result<void> loginSession(Connection& connection, const Mail& mail) {
  if (auto loggedIn = login(connection, mail); !loggedIn) return std::unexpected(loggedIn.error());
  // The login was accepted: a failing QUIT does not undo that.
  quit(connection);
  return {};
}

// Runs `session` on a fresh connection to the server of `mail`.
Result<void> withConnection(const Mail& mail, const ConnectionOptions& options,
                            Result<void> (*session)(Connection&, const Mail&)) {
  try {
    Connection connection(serverName(mail.host), mail.port, options);
    return session(connection, mail);
  } catch (const std::exception& e) {
    // Asio and OpenSSL set-up failures surface as exceptions; they hold no credentials.
    return Fail(std::string("smtp: ") + e.what());
  }
}

}  // namespace

Result<void> SendMail(const Mail& mail, const ConnectionOptions& options) {
  if (holdsLineBreak(mail.userName)) return Fail("smtp: A line must not contain CR or LF");
  for (const std::string& receiver : mail.receivers) {
    if (holdsLineBreak(receiver)) return Fail("smtp: A line must not contain CR or LF");
  }
  return withConnection(mail, options, sendSession);
}

Result<void> CheckLogin(const Mail& mail, const ConnectionOptions& options) {
  // The user name is the envelope sender when sending: a mail from it could not leave.
  if (holdsLineBreak(mail.userName)) return Fail("smtp: A line must not contain CR or LF");
  return withConnection(mail, options, loginSession);
}

}  // namespace kelvaro::smtp
