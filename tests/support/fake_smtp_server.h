#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelvaro::test {

// base64 of "\0robot@example.org\0s3cret": the PLAIN login of robot@example.org, password "s3cret",
// the account that the SMTP tests log in with.
inline constexpr std::string_view kAuthLine = "AUTH PLAIN AHJvYm90QGV4YW1wbGUub3JnAHMzY3JldA==\r\n";
// What the test e-mail puts on the wire after DATA, up to and with the closing dot.
inline constexpr std::string_view kTestEmailData =
    "Subject: Test email\r\n"
    "MIME-version: 1.0;\r\n"
    "Content-Type: text/plain; charset=\"UTF-8\";\r\n"
    "\r\n"
    "\r\n"
    "Test email message\r\n"
    ".\r\n";

// How the fake SMTP server behaves.
struct FakeSmtpBehaviour {
  std::string bindAddress = "127.0.0.1";  // any loopback address; the port is chosen by the system
  std::string greeting = "220 localhost fake ESMTP ready\r\n";  // sent as it stands on connecting
  bool advertiseStartTls = false;                               // needs certificateFile and keyFile
  bool advertiseAuth = true;
  bool advertise8BitMime = false;
  bool advertiseSmtpUtf8 = false;
  bool rejectEhlo = false;                // answers EHLO with 502, so the client must fall back to HELO
  bool refuseAuth = false;                // answers AUTH with 535
  std::string refusedRecipient;           // RCPT TO of this address gets "550 5.1.1 no such user"
  bool silent = false;                    // accepts connections and never says a word
  std::string closeOnCommand;             // drops the connection, without a reply, on a command starting so
  std::filesystem::path certificateFile;  // what STARTTLS serves (PEM)
  std::filesystem::path keyFile;
};

// A line-based SMTP server on a loopback address, serving on its own thread. It records every byte
// that its clients send (after STARTTLS, the decrypted bytes), AUTH lines included, and takes any
// credentials.
class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(FakeSmtpBehaviour behaviour);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  uint16_t Port() const;
  // What the clients sent, in order, once no connection is open any more (waits up to 10 s for a
  // client that is still closing, then fails the test).
  std::string Transcript() const;
  // How many connections were accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a fresh self-signed certificate (its own CA) with the subjectAltName `altNames`, such as
// "DNS:localhost,IP:127.0.0.1", and its private key, both as PEM files.
void WriteSelfSignedCertificate(std::string_view altNames, const std::filesystem::path& certificateFile,
                                const std::filesystem::path& keyFile);

}  // namespace kelvaro::test
