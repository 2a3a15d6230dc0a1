/*
 * Plays the server side of SMTP for tests. One thread runs an io_context in which an accept loop
 * spawns a coroutine for each client, and that coroutine answers command lines with fixed replies
 * chosen by the behaviour. Everything read passes through one helper that appends it to a
 * transcript shared by all sessions. The transcript and the connection counters are guarded by one
 * mutex, since tests read them from other threads. A separate function makes the certificate and
 * key that the server can load for STARTTLS.
 */
#include "support/fake_smtp_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kelvaro::test {
namespace {

using asio::ip::tcp;

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The address inside "RCPT TO:<...>".
std::string angleAddress(std::string_view line) {
  const size_t open = line.find('<');
  const size_t close = line.rfind('>');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

}  // namespace

// The state shared by the sessions and the public methods. The order of the members matters: they
// are destroyed from last to first, so the acceptor goes before its io_context, and the
// io_context, with any suspended session, before the TLS context and the mutex.
struct FakeSmtpServer::Impl {
  explicit Impl(FakeSmtpBehaviour b) : behaviour(std::move(b)) {}

  // One client, served until it leaves or breaks a rule of the behaviour.
  asio::awaitable<void> Serve(tcp::socket socket) {
    {
      std::lock_guard lock(mutex);
      ++active;
      ++connections;
    }
    try {
      // The stream lives inside the try block, so the socket is closed before the session stops
      // counting as active below.
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      bool underTls = false;
      std::string input;

      // One read may bring in more than a line, and n counts only up to and with the first '\n'.
      // If "EHLO a\r\nQUIT\r\n" arrives at once, n is 8 and "QUIT\r\n" stays in the input for the
      // next call.
      auto readLine = [&]() -> asio::awaitable<std::string> {
        const size_t n =
            underTls ? co_await asio::async_read_until(stream, asio::dynamic_buffer(input), '\n', asio::use_awaitable)
                     : co_await asio::async_read_until(stream.next_layer(), asio::dynamic_buffer(input), '\n',
                                                       asio::use_awaitable);
        std::string line = input.substr(0, n);
        input.erase(0, n);
        // Locked only after the read has finished, so the mutex is never held while the coroutine
        // is suspended.
        std::lock_guard lock(mutex);
        transcript += line;
        co_return line;
      };
      // Takes the text by value: it then lives in the coroutine's frame until the write is done,
      // and the buffer stays valid.
      auto reply = [&](std::string text) -> asio::awaitable<void> {
        if (underTls) {
          co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
        } else {
          co_await asio::async_write(stream.next_layer(), asio::buffer(text), asio::use_awaitable);
        }
      };

      if (behaviour.silent) {
        // Only the exception of a failed read leaves this loop; what the client sends still goes
        // into the transcript.
        for (;;) co_await readLine();  // until the client gives up and closes
      }
      co_await reply(behaviour.greeting);
      for (;;) {
        const std::string line = co_await readLine();
        const std::string command = upper(line);
        // The empty case is tested first because every command starts with an empty string. The
        // line that triggers the close is already in the transcript.
        if (!behaviour.closeOnCommand.empty() && command.starts_with(upper(behaviour.closeOnCommand))) break;
        if (command.starts_with("EHLO")) {
          if (behaviour.rejectEhlo) {
            co_await reply("502 5.5.2 EHLO not supported\r\n");
            continue;
          }
          std::string text = "250-localhost greets you\r\n";
          if (behaviour.advertiseStartTls && !underTls) text += "250-STARTTLS\r\n";
          if (behaviour.advertise8BitMime) text += "250-8BITMIME\r\n";
          if (behaviour.advertiseSmtpUtf8) text += "250-SMTPUTF8\r\n";
          if (behaviour.advertiseAuth) text += "250-AUTH PLAIN LOGIN\r\n";
          // A hyphen after the code means that more lines follow and a space marks the last one,
          // so the optional lines must come before this one.
          text += "250 HELP\r\n";
          co_await reply(text);
        } else if (command.starts_with("HELO")) {
          co_await reply("250 localhost\r\n");
        } else if (command.starts_with("STARTTLS") && behaviour.advertiseStartTls && !underTls) {
          // Must go out in clear, before the handshake. STARTTLS when not advertised, or a second
          // time, falls through to the 500 reply.
          co_await reply("220 2.0.0 Ready to start TLS\r\n");
          co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
          // From here both helpers use the TLS layer. Anything left in the input came in clear and
          // must not be taken for a command of the encrypted session.
          underTls = true;
          input.clear();
        } else if (command.starts_with("AUTH")) {
          co_await reply(behaviour.refuseAuth ? "535 5.7.8 Authentication credentials invalid\r\n"
                                              : "235 2.7.0 Authentication successful\r\n");
        } else if (command.starts_with("MAIL FROM:")) {
          // No order of commands is enforced: MAIL, RCPT and DATA get their answers even without
          // EHLO or AUTH before them.
          co_await reply("250 2.1.0 Ok\r\n");
        } else if (command.starts_with("RCPT TO:")) {
          // Compares with the line as sent, not its upper-case copy, so case counts.
          const bool refused = !behaviour.refusedRecipient.empty() && angleAddress(line) == behaviour.refusedRecipient;
          co_await reply(refused ? "550 5.1.1 no such user\r\n" : "250 2.1.5 Ok\r\n");
        } else if (command.starts_with("DATA")) {
          co_await reply("354 End data with <CR><LF>.<CR><LF>\r\n");
          // Only a line of exactly one dot and CRLF ends the message. Its lines reach the
          // transcript as sent, with doubled leading dots left doubled.
          while (co_await readLine() != ".\r\n") {
          }
          co_await reply("250 2.0.0 Ok: queued\r\n");
        } else if (command.starts_with("QUIT")) {
          co_await reply("221 2.0.0 Bye\r\n");
          break;
        } else {
          co_await reply("500 5.5.2 Error: command not recognized\r\n");
        }
      }
    } catch (const std::exception&) {
      // The client went away or the handshake failed: that ends the session.
    }
    // Reached after QUIT, a forced close and an exception alike, so that the count returns to zero
    // and Transcript can wake.
    std::lock_guard lock(mutex);
    --active;
    idle.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  const FakeSmtpBehaviour behaviour;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::string transcript;
  int active = 0;
  int connections = 0;
  uint16_t port = 0;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

FakeSmtpServer::FakeSmtpServer(FakeSmtpBehaviour behaviour) : impl_(std::make_unique<Impl>(std::move(behaviour))) {
  Impl& impl = *impl_;
  if (!impl.behaviour.certificateFile.empty()) {
    impl.tls.use_certificate_chain_file(impl.behaviour.certificateFile.string());
    impl.tls.use_private_key_file(impl.behaviour.keyFile.string(), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(impl.behaviour.bindAddress), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // Port 0 was bound, so the real port is read back here. It is set before the thread starts,
  // which is why Port needs no lock.
  impl.port = impl.acceptor.local_endpoint().port();
  // Queued before run is called, since run returns at once when the io_context has no work.
  asio::co_spawn(impl.io, impl.Accept(), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  // Stopping abandons sessions that are still open instead of waiting for them. The join must
  // follow before the Impl is freed, as the thread works on it.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakeSmtpServer::Port() const { return impl_->port; }

std::string FakeSmtpServer::Transcript() const {
  std::unique_lock lock(impl_->mutex);
  // The wait releases the mutex, so sessions can go on recording. After a timeout the failure is
  // noted and the transcript so far is still returned.
  if (!impl_->idle.wait_for(lock, std::chrono::seconds(10), [this] { return impl_->active == 0; })) {
    ADD_FAILURE() << "a client of the fake SMTP server did not close its connection";
  }
  return impl_->transcript;
}

int FakeSmtpServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// The same key is certified and signs. A failed ASSERT returns from this function only, so a
// caller that must not go on has to check for a fatal failure itself.
void WriteSelfSignedCertificate(std::string_view altNames, const std::filesystem::path& certificateFile,
                                const std::filesystem::path& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  ASSERT_TRUE(key != nullptr && certificate != nullptr);
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelvaro test"), -1, -1,
                             0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here. The "hash" extension is computed from its
  // public key, so the key must be set before.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const std::string alt(altNames);
  const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_subject_key_identifier, "hash"},
                                                    {NID_subject_alt_name, alt.c_str()}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(nullptr, extension) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field and extension set above.
  ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);

  BIO* out = BIO_new_file(certificateFile.c_str(), "w");
  ASSERT_NE(nullptr, out);
  PEM_write_bio_X509(out, certificate);
  BIO_free(out);
  out = BIO_new_file(keyFile.c_str(), "w");
  ASSERT_NE(nullptr, out);
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

}  // namespace kelvaro::test
