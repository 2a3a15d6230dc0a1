#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "smtp/connection.h"

namespace kelvaro::smtp {

// One message to send and where it goes.
struct Mail {
  // The server's host name, or an IPv6 address in brackets ("[::1]"): the connection goes to it less
  // the brackets, and the PLAIN login is bound to it as written.
  std::string host;
  std::string port;                    // decimal
  std::string userName;                // the PLAIN user name, and also the envelope sender
  std::string password;                // the PLAIN password
  std::vector<std::string> receivers;  // in the order of the RCPT TO commands
  std::string message;                 // the whole text, headers included (see ComposeMessage)
};

// Sends `mail` in one session: the greeting, EHLO (HELO when the server does not take EHLO),
// STARTTLS when the server offers it (the certificate checked against the host, the trust and the
// time bound from `options`), the PLAIN login after EHLO, MAIL FROM, RCPT TO for each receiver,
// DATA and QUIT. Gives none once the server took the message. Fails, before connecting, with "smtp:
// A line must not contain CR or LF" when the sender or a receiver holds one; with "unencrypted
// connection", before the credentials leave, when there is no TLS and the host is not this
// machine; with "wrong host name", before the credentials leave, when the server's name (the host
// less the brackets of an IPv6 address) is not the host as written, as for "[::1]"; with "smtp:
// server refused EHLO, so no TLS and no login are possible" when the server
// took only HELO and the host is not this machine; with "smtp: server doesn't support AUTH"; with
// the server's reply ("550 5.1.1 no such user") when it refuses a step; or with the connection's
// error. The password never appears in an
// error. Keeps no state: several tasks may send at once, each on its own connection.
[[nodiscard]] Result<void> SendMail(const Mail& mail, const ConnectionOptions& options);

// Opens the session exactly as SendMail does, up to and with the login, then ends it with QUIT:
// no MAIL FROM, RCPT TO or DATA, so nothing is sent; the receivers and the message of `mail` are
// not used. Gives none once the login was accepted; a server on this machine that refuses EHLO gets
// no login, as when sending, and passes after HELO; one elsewhere fails as SendMail does. Fails as
// SendMail does up to the login (a line break in the user name, "unencrypted connection", "smtp:
// server refused EHLO, ...", "smtp: server doesn't support AUTH", the server's reply to a refused
// step, the connection's error), never with the password in the error.
[[nodiscard]] Result<void> CheckLogin(const Mail& mail, const ConnectionOptions& options);

}  // namespace kelvaro::smtp
